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

-- The newest metadescriptor accepted from each update source, shared by
-- every core of the database: its serial and the SHA-256 of the signed
-- document. A row's serial only ever rises (engine.acceptOffer).
CREATE TABLE IF NOT EXISTS engine.accepted_offer (
    source text   PRIMARY KEY,
    serial bigint NOT NULL CHECK (serial >= 0),
    sha256 text   NOT NULL CHECK (sha256 ~ '^[0-9a-f]{64}$')
);

-- Puts a tested package into production: the staging row (2) goes to
-- production (3) and, when a production folder is named, that row (3) to
-- removed (4), both or neither, so an engine never loses its production
-- package on the way. When a named row is not in the state it should be in,
-- nothing changes and no row is answered. A row that a trigger leaves
-- unchanged fails the call, which undoes the other; a trigger that raises
-- fails it too.
CREATE OR REPLACE FUNCTION engine.activate_package(p_instance smallint, p_type smallint, p_staging text,
                                                   p_production text)
RETURNS TABLE (changed_folder text, changed_state smallint)
LANGUAGE plpgsql VOLATILE AS $$
DECLARE
    wanted integer := CASE WHEN p_production = '' THEN 1 ELSE 2 END;
    found integer;
    done integer;
BEGIN
    SELECT count(*) INTO found FROM (
        SELECT 1 FROM engine.package p
        WHERE p.instance_id = p_instance AND p.type = p_type
          AND ((p.folder = p_staging AND p.state = 2) OR (p_production <> '' AND p.folder = p_production AND p.state = 3))
        FOR UPDATE) locked;
    IF found <> wanted THEN
        RETURN;
    END IF;
    RETURN QUERY
        UPDATE engine.package p SET state = CASE p.state WHEN 2 THEN 3 ELSE 4 END
        WHERE p.instance_id = p_instance AND p.type = p_type
          AND ((p.folder = p_staging AND p.state = 2) OR (p_production <> '' AND p.folder = p_production AND p.state = 3))
        RETURNING p.folder, p.state;
    GET DIAGNOSTICS done = ROW_COUNT;
    IF done <> wanted THEN
        RAISE EXCEPTION 'Activation of "%" changed % of % packages', p_staging, done, wanted
            USING ERRCODE = 'VKACT';
    END IF;
END
$$;
