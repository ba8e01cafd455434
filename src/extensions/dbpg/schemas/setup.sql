-- The configuration store's document: one row, the latest configuration.
CREATE TABLE IF NOT EXISTS setup.config (
    id         smallint PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    updated_at bigint   NOT NULL,  -- ms since the epoch
    config     text     NOT NULL
);

-- Its history: each row turns the configuration stored after it back into
-- the one it replaced, whose MD5 it keeps.
CREATE TABLE IF NOT EXISTS setup.config_history (
    id         bigserial PRIMARY KEY,
    patch      text   NOT NULL,
    md5        text   NOT NULL CHECK (md5 ~ '^[0-9a-f]{32}$'),
    created_at bigint NOT NULL  -- ms since the epoch
);

-- Parameters shared by the instances of one database. last_time is the
-- writer's clock (ms since the epoch); the change event carries it so that
-- the writer can tell its own change from another instance's.
CREATE TABLE IF NOT EXISTS setup.shared_parameter (
    key       text PRIMARY KEY,
    value     text NOT NULL,
    last_time bigint
);

-- Parameters each instance keeps for itself.
CREATE TABLE IF NOT EXISTS setup.private_parameter (
    instance_id smallint NOT NULL,
    key         text     NOT NULL,
    value       text,
    PRIMARY KEY (instance_id, key)
);

CREATE TABLE IF NOT EXISTS setup.secret (
    key   text PRIMARY KEY,
    value text
);

CREATE OR REPLACE FUNCTION setup.notify_param_changed()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('on_param_changed', json_build_object('key', NEW.key, 'last_time', NEW.last_time)::text);
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER shared_parameter_changed
    AFTER INSERT OR UPDATE ON setup.shared_parameter
    FOR EACH ROW EXECUTE FUNCTION setup.notify_param_changed();
