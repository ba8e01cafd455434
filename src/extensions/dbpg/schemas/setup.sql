-- The configuration store's document: one row, the latest configuration.
-- version counts every write, whoever makes it: instances sharing the
-- database save only over the version they last loaded or saved.
CREATE TABLE IF NOT EXISTS setup.config (
    id         smallint PRIMARY KEY DEFAULT 1 CHECK (id = 1),
    updated_at bigint   NOT NULL,  -- ms since the epoch
    config     text     NOT NULL,
    version    bigint   NOT NULL DEFAULT 1
);
ALTER TABLE setup.config ADD COLUMN IF NOT EXISTS version bigint NOT NULL DEFAULT 1;

-- Its history: each row turns the configuration stored after it back into
-- the one it replaced, whose MD5 it keeps.
CREATE TABLE IF NOT EXISTS setup.config_history (
    id         bigserial PRIMARY KEY,
    patch      text   NOT NULL,
    md5        text   NOT NULL CHECK (md5 ~ '^[0-9a-f]{32}$'),
    created_at bigint NOT NULL  -- ms since the epoch
);

CREATE OR REPLACE FUNCTION setup.count_config_version()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    NEW.version := CASE WHEN TG_OP = 'UPDATE' THEN OLD.version + 1 ELSE 1 END;
    RETURN NEW;
END
$$;

CREATE OR REPLACE TRIGGER config_version
    BEFORE INSERT ON setup.config
    FOR EACH ROW EXECUTE FUNCTION setup.count_config_version();
-- An update that counts itself (save_config) is left alone: the trigger
-- would copy the row, megabytes, to set the version it already has.
CREATE OR REPLACE TRIGGER config_version_update
    BEFORE UPDATE ON setup.config
    FOR EACH ROW WHEN (NEW.version IS DISTINCT FROM OLD.version + 1)
    EXECUTE FUNCTION setup.count_config_version();
-- A trigger fires for ordinary sessions only unless told otherwise: a write
-- made with session_replication_role = replica would neither count nor be
-- announced. Every trigger of this schema fires always; (re)making one sets
-- it back to ordinary sessions, so each is switched right after.
ALTER TABLE setup.config ENABLE ALWAYS TRIGGER config_version;
ALTER TABLE setup.config ENABLE ALWAYS TRIGGER config_version_update;

-- Every instance learns of every write, its own included, by the version.
CREATE OR REPLACE FUNCTION setup.notify_config_changed()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('on_config_changed', json_build_object('version', NEW.version)::text);
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER config_changed
    AFTER INSERT OR UPDATE ON setup.config
    FOR EACH ROW EXECUTE FUNCTION setup.notify_config_changed();
ALTER TABLE setup.config ENABLE ALWAYS TRIGGER config_changed;

-- Every save writes the whole text anew, and it runs to megabytes: lz4
-- compresses it several times faster than the default method, the text read
-- back the same. A server built without lz4 keeps the default.
DO $$
BEGIN
    ALTER TABLE setup.config ALTER COLUMN config SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported THEN
    NULL;
END
$$;

-- A save over the configuration the saver holds, known by its version and
-- the SHA-256 of its text in UTF-8 (0 and '': nothing stored): the text and
-- its history row (none for an empty patch) together, or nothing at all when
-- the row holds anything else. The version alone is no proof: a restore of
-- a dump brings back whatever version the dump had, one this instance may
-- hold for a text of its own. The new version, NULL after such a loss.
DROP FUNCTION IF EXISTS setup.save_config(text, bigint, text, text, bigint);
CREATE OR REPLACE FUNCTION setup.save_config(new_config text, saved_at bigint, patch text, md5 text,
                                             expected bigint, expected_sha256 text)
RETURNS bigint
LANGUAGE plpgsql AS $$
DECLARE
    stored bigint;
BEGIN
    IF expected = 0 THEN
        INSERT INTO setup.config (id, config, updated_at) VALUES (1, new_config, saved_at)
            ON CONFLICT (id) DO NOTHING
            RETURNING version INTO stored;
    ELSE
        -- A concurrent update of the row makes this one re-read it and miss.
        UPDATE setup.config SET config = new_config, updated_at = saved_at, version = version + 1
            WHERE id = 1 AND version = expected
              AND encode(sha256(convert_to(config, 'UTF8')), 'hex') = expected_sha256
            RETURNING version INTO stored;
    END IF;
    IF stored IS NULL THEN
        RETURN NULL;
    END IF;
    IF patch <> '' THEN
        INSERT INTO setup.config_history (patch, md5, created_at) VALUES (patch, md5, saved_at);
    END IF;
    RETURN stored;
END
$$;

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

-- Every instance caches the shared parameters: any change of a row, by
-- whichever instance or by hand, tells them all to drop it. A removed row
-- carries no writer's time.
CREATE OR REPLACE FUNCTION setup.notify_param_changed()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'DELETE' THEN
        PERFORM pg_notify('on_param_changed', json_build_object('key', OLD.key, 'last_time', NULL)::text);
    ELSE
        PERFORM pg_notify('on_param_changed', json_build_object('key', NEW.key, 'last_time', NEW.last_time)::text);
    END IF;
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER shared_parameter_changed
    AFTER INSERT OR UPDATE OR DELETE ON setup.shared_parameter
    FOR EACH ROW EXECUTE FUNCTION setup.notify_param_changed();
ALTER TABLE setup.shared_parameter ENABLE ALWAYS TRIGGER shared_parameter_changed;

-- Roles of the REST administration. Row 1 is the administrators' role,
-- rewritten at every start; the others are numbered from 2. A disabled role
-- keeps its name, so a name is never given twice.
CREATE TABLE IF NOT EXISTS setup.roles (
    id           integer  GENERATED BY DEFAULT AS IDENTITY (START WITH 2 MINVALUE 1 MAXVALUE 65535) PRIMARY KEY
                          CHECK (id BETWEEN 1 AND 65535),
    name         text     NOT NULL UNIQUE,
    display_name text     NOT NULL DEFAULT '',
    rights       text     NOT NULL DEFAULT '{}',  -- JSON object: resource -> rights words
    editable     smallint NOT NULL DEFAULT 1,     -- 1 editable, 2 not
    state        smallint NOT NULL DEFAULT 0      -- 0 active, 1 disabled
);

-- Where users come from. A removed directory stays as a row and frees its
-- name; the built-in "SYSTEM" directory has state 2, the others 1.
CREATE TABLE IF NOT EXISTS setup.directories (
    id        integer  GENERATED ALWAYS AS IDENTITY (MINVALUE 1 MAXVALUE 65535) PRIMARY KEY,
    name      text     NOT NULL,
    type_name text     NOT NULL,
    state     smallint NOT NULL DEFAULT 1,
    enabled   smallint NOT NULL DEFAULT 1,
    details   text     NOT NULL DEFAULT '{}',
    removed   smallint NOT NULL DEFAULT 0 CHECK (removed IN (0, 1))
);

CREATE UNIQUE INDEX IF NOT EXISTS directories_name_unremoved ON setup.directories (name) WHERE removed = 0;

-- Users. No foreign keys to directories or roles: their features are set up
-- in any order. A removed user (state 3) keeps its row and its name, so that
-- it can come back. password_iterations is the cost of the stored hash; the
-- commands move it out of and back into the data JSON.
CREATE TABLE IF NOT EXISTS setup.users (
    id                  integer  GENERATED ALWAYS AS IDENTITY (MINVALUE 1 MAXVALUE 65535) PRIMARY KEY,
    name                text     NOT NULL,
    display_name        text     NOT NULL DEFAULT '',
    ui_settings         text     NOT NULL DEFAULT '{}',
    state               smallint NOT NULL DEFAULT 1,
    api_key             text,                          -- NULL when the user has none
    directory_id        integer  NOT NULL,
    data                text     NOT NULL DEFAULT '{}',
    password_iterations integer,
    roles               text     NOT NULL DEFAULT '',  -- role ids joined by ","
    UNIQUE (directory_id, name)
);

CREATE UNIQUE INDEX IF NOT EXISTS users_api_key ON setup.users (api_key) WHERE api_key <> '';
CREATE INDEX IF NOT EXISTS users_name ON setup.users (name);

-- A user as the commands answer it, the hash's cost back in its data. The
-- data is always a compact JSON object without that key (the commands write
-- it so), and it is spliced in as text: jsonb refuses a \u0000 in any string,
-- which would fail every read of the users over one user's data.
CREATE OR REPLACE VIEW setup.user_rows AS
SELECT id, name, display_name, ui_settings, state, COALESCE(api_key, '') AS api_key, directory_id,
       CASE WHEN password_iterations IS NULL THEN data
            WHEN data = '{}' THEN '{"password_iterations":' || password_iterations || '}'
            ELSE '{"password_iterations":' || password_iterations || ',' || substr(data, 2)
       END AS data,
       roles
FROM setup.users;

-- Every instance answers API keys from a cache of users with their rights:
-- any change of a user, a role or a directory, by whichever instance or by
-- hand, tells them all to drop it. Per statement, so a change of many rows
-- is one event.
CREATE OR REPLACE FUNCTION setup.notify_users_changed()
RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('on_users_changed', json_build_object('table', TG_TABLE_NAME)::text);
    RETURN NULL;
END
$$;

CREATE OR REPLACE TRIGGER users_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.users
    FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();
ALTER TABLE setup.users ENABLE ALWAYS TRIGGER users_changed;
CREATE OR REPLACE TRIGGER roles_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.roles
    FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();
ALTER TABLE setup.roles ENABLE ALWAYS TRIGGER roles_changed;
CREATE OR REPLACE TRIGGER directories_changed
    AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON setup.directories
    FOR EACH STATEMENT EXECUTE FUNCTION setup.notify_users_changed();
ALTER TABLE setup.directories ENABLE ALWAYS TRIGGER directories_changed;
