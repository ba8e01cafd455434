-- Yara rule sources and the issues found in them.
--
-- The sources of an instance, in the order they were added (id). source is
-- an "http" source's URL or a "local" source's folder; only sources whose
-- state is 'enabled' go into a build. "yara.getSourcesQuery" answers the
-- columns source, type, state, number, in this order (read by position).
CREATE TABLE IF NOT EXISTS yara.source (
    id          bigint   GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    instance_id smallint NOT NULL,
    source      text     NOT NULL,
    type        text     NOT NULL,
    state       text     NOT NULL,
    number      integer  NOT NULL DEFAULT 0,
    last_used   bigint,  -- s since the epoch; NULL until a build uses it
    UNIQUE (instance_id, source)
);

-- The last build's issues per source ('' for the whole package), one JSON
-- array each. Kept as text: jsonb would respace and reorder what the build
-- wrote.
CREATE TABLE IF NOT EXISTS yara.issue (
    instance_id smallint NOT NULL,
    source      text     NOT NULL,
    issues      text     NOT NULL,
    PRIMARY KEY (instance_id, source)
);
