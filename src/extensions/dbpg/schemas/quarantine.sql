-- Tables of quarantined files.
--
-- One row per file an instance keeps in its quarantine folder. The read
-- commands answer a file in these columns, in this order (the core reads
-- them by position, through the column table in
-- src/core/quarantine/quarantinedfile.cpp):
--   0  file_id            the file's id, also its name in the folder
--   1  file_name          the name the file had where it was found
--   2  original_path      the folder it was found in
--   3  sha256             lower-case hexadecimal digest of its content
--   4  threat_name        what the engines found, '' when nothing was named
--   5  password_protected the file is an archive or document behind a password
--   6  quarantined_by     the user or workflow that put it here
--   7  quarantined_at     ms since the epoch
--   8  scan_id            data id of the scan that quarantined it
--   9  detection_count    how many engines reported a threat
--   10 scan_result        overall result code of that scan, -1 when unknown
--   11 cloud_request_ids  (read) the file's cloud request ids, joined with
--                         ',' in the order the requests were made
--   12 instance_name      (read) the holding instance's name (utils.instance)
--   13 instance_id        the holding instance's id
CREATE TABLE IF NOT EXISTS quarantine.file (
    instance_id        smallint NOT NULL,
    file_id            text     COLLATE "C" NOT NULL,
    file_name          text     NOT NULL DEFAULT '',
    original_path      text     NOT NULL DEFAULT '',
    sha256             text     NOT NULL DEFAULT '',
    threat_name        text     NOT NULL DEFAULT '',
    password_protected boolean  NOT NULL DEFAULT false,
    quarantined_by     text     NOT NULL DEFAULT '',
    quarantined_at     bigint   NOT NULL DEFAULT 0,
    scan_id            text     NOT NULL DEFAULT '',
    detection_count    smallint NOT NULL DEFAULT 0,
    scan_result        smallint NOT NULL DEFAULT -1,
    PRIMARY KEY (instance_id, file_id)
);

-- File ids are identifiers: they sort by code point whatever the database's
-- locale, as the core's own lists of them do.
--
-- Lets a look-up by file id alone find the lowest instance holding it.
CREATE INDEX IF NOT EXISTS file_file_id_idx ON quarantine.file (file_id, instance_id);

-- The views a file listing may ask for; any other name fails the statement
-- rather than silently listing everything:
--   ''                  every file (also when no view is given)
--   'sent_to_cloud'     files with a cloud request that is FINISHED,
--                       UPLOADING or ANALYZING
--   'not_sent_to_cloud' files with none
-- Answers 0, 1 and 2 for these. Volatile so that the planner runs it where
-- the statement puts it, once, rather than folding it into the file rows,
-- where it would never run for an empty listing.
CREATE OR REPLACE FUNCTION quarantine.view_kind(p_view text)
RETURNS smallint
LANGUAGE plpgsql VOLATILE AS $$
BEGIN
    CASE coalesce(p_view, '')
        WHEN '' THEN RETURN 0;
        WHEN 'sent_to_cloud' THEN RETURN 1;
        WHEN 'not_sent_to_cloud' THEN RETURN 2;
        ELSE RAISE EXCEPTION 'Unknown quarantine view "%"', p_view USING ERRCODE = 'VKARG';
    END CASE;
END
$$;

-- A search term as a LIKE pattern matching it anywhere, its own '%', '_'
-- and '\' taken literally.
CREATE OR REPLACE FUNCTION quarantine.contains_pattern(p_term text)
RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT '%' || replace(replace(replace(coalesce(p_term, ''), '\', '\\'), '%', '\%'), '_', '\_') || '%'
$$;
