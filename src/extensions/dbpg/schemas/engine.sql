-- Update packages of every instance, engine packages (type 0) and database
-- packages (type 1) side by side. engine_key is the engine id without its
-- interface version; folder is the package folder's name under the kind's
-- base folder.
CREATE TABLE IF NOT EXISTS engine.package (
    id          bigserial PRIMARY KEY,
    instance_id smallint NOT NULL,
    type        smallint NOT NULL,
    engine_key  text     NOT NULL,
    engine_id   text     NOT NULL,
    version     text     NOT NULL,
    name        text     NOT NULL DEFAULT '',
    engine_type text     NOT NULL DEFAULT '',
    folder      text     NOT NULL,
    archive     text     NOT NULL DEFAULT '',
    state       smallint NOT NULL,
    d_time      bigint   NOT NULL,  -- ms since the epoch
    -- Made by the system itself: its descriptor carries no signature.
    generated   boolean  NOT NULL DEFAULT false,
    UNIQUE (instance_id, type, folder)
);

CREATE INDEX IF NOT EXISTS package_engine_key ON engine.package (instance_id, type, engine_key);
-- A folder name is checked against every row, whatever its instance or kind.
CREATE INDEX IF NOT EXISTS package_folder ON engine.package (folder);

-- Each engine's settings and their schema, by engine key; NULL while blank.
CREATE TABLE IF NOT EXISTS engine.configuration (
    instance_id   smallint NOT NULL,
    engine_key    text     NOT NULL,
    configuration text,
    schema        text,
    PRIMARY KEY (instance_id, engine_key)
);

-- Engines held at their current packages.
CREATE TABLE IF NOT EXISTS engine.pin (
    instance_id smallint NOT NULL,
    type        smallint NOT NULL,
    engine_key  text     NOT NULL,
    pinned      smallint NOT NULL,
    PRIMARY KEY (instance_id, type, engine_key)
);
