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
