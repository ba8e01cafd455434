-- Tables of cloud and sandbox submissions.
--
-- One row per upload of a quarantined file to the cloud analysis service.
-- "cloud.getRequest" answers a request in these columns, in this order (the
-- core reads them by position, through the column table in
-- src/core/quarantine/clouddb.cpp):
--   0  request_id  the request's own id
--   1  file_id     the quarantined file it uploads (quarantine.file)
--   2  state       one of the six states below
--   3  created_at  ms since the epoch
--   4  remote_id   the id the cloud service gave the submission
--   5  verdict     the service's verdict once analysed
--   6  error       why the request failed, '' otherwise
--   7  report_url  where the service shows its report
CREATE TABLE IF NOT EXISTS cloud.request (
    request_id  text     COLLATE "C" PRIMARY KEY,
    instance_id smallint NOT NULL,
    file_id     text     COLLATE "C" NOT NULL,
    state       text     NOT NULL DEFAULT 'INVALID'
                CHECK (state IN ('UPLOADING', 'ANALYZING', 'FINISHED', 'FAILED', 'NOT_ANALYZED', 'INVALID')),
    created_at  bigint   NOT NULL,
    remote_id   text     NOT NULL DEFAULT '',
    verdict     text     NOT NULL DEFAULT '',
    error       text     NOT NULL DEFAULT '',
    report_url  text     NOT NULL DEFAULT ''
);

-- Ids compare and sort by code point, as quarantine.file's do.
--
-- A file's requests in the order they were made.
CREATE INDEX IF NOT EXISTS request_file_idx ON cloud.request (instance_id, file_id, created_at, request_id);
