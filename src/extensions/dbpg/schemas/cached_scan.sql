-- Tables of the scan-request cache: the requests an instance is scanning,
-- their engine results so far and the extraction-size estimates of their
-- archives. They live in the schema "scan" beside the finished scans.
--
-- Columns carry the names of the scan request record's fields, as in
-- scan.file. Every column has the record's default, so a request read back
-- before its first update is in progress (verdict 255, completion -1), and
-- nothing is NULL. Which detail document goes where:
--   filetype_details  details1, the file-type details (as in scan.file)
--   details2          the sanitization details ("cached_scan.updateDSDetails")
--   details3          the DLP details ("cached_scan.updateDLPDetails")

-- In the order "cached_scan.getCachedRequest" answers them, then the
-- cache's own columns.
CREATE TABLE IF NOT EXISTS scan.cached_request (
    instance_id      smallint NOT NULL,
    request_id       bigint   NOT NULL DEFAULT 0,
    text1            text     NOT NULL DEFAULT '',
    text2            text     NOT NULL DEFAULT '',
    data_id          text     NOT NULL UNIQUE,
    number1          bigint   NOT NULL DEFAULT 0,
    number2          bigint   NOT NULL DEFAULT 0,
    completion       bigint   NOT NULL DEFAULT -1,
    verdict          smallint NOT NULL DEFAULT 255,
    request_flag     boolean  NOT NULL DEFAULT true,
    int_set2         text     NOT NULL DEFAULT '[]',
    text3            text     NOT NULL DEFAULT '',
    number3          bigint   NOT NULL DEFAULT 0,
    number4          bigint   NOT NULL DEFAULT 0,
    text5            text     NOT NULL DEFAULT '',
    text6            text     NOT NULL DEFAULT '',
    text7            text     NOT NULL DEFAULT '',
    text8            text     NOT NULL DEFAULT '',
    number5          bigint   NOT NULL DEFAULT 0,
    text9            text     NOT NULL DEFAULT '',
    number6          bigint   NOT NULL DEFAULT -1,
    text10           text     NOT NULL DEFAULT '',
    text11           text     NOT NULL DEFAULT '',
    filetype_details text     NOT NULL DEFAULT '{}',
    details2         text     NOT NULL DEFAULT '{}',
    details3         text     NOT NULL DEFAULT '{}',
    details4         text     NOT NULL DEFAULT '{}',
    details5         text     NOT NULL DEFAULT '{}',
    details6         text     NOT NULL DEFAULT '{}',
    details7         text     NOT NULL DEFAULT '{}',
    flag2            boolean  NOT NULL DEFAULT false,
    text12           text     NOT NULL DEFAULT '',
    flag3            boolean  NOT NULL DEFAULT true,
    text13           text     NOT NULL DEFAULT '',
    number7          bigint   NOT NULL DEFAULT 0,
    number8          bigint   NOT NULL DEFAULT 0,
    -- Read only; nothing writes it.
    text15           text     NOT NULL DEFAULT '',
    parent_data_id   text     NOT NULL DEFAULT '',
    number12         bigint   NOT NULL DEFAULT 0,
    direct_children  bigint   NOT NULL DEFAULT 0,
    code1            smallint NOT NULL DEFAULT 0,
    number13         integer  NOT NULL DEFAULT 0,
    number14         bigint   NOT NULL DEFAULT 0,
    download_status  smallint NOT NULL DEFAULT 0,
    download_source  text     NOT NULL DEFAULT '',
    text16           text     NOT NULL DEFAULT '',
    number15         bigint   NOT NULL DEFAULT 0,
    number11         bigint   NOT NULL DEFAULT 0,
    value_list       text     NOT NULL DEFAULT '[]',
    text4            text     NOT NULL DEFAULT '',
    int_set1         text     NOT NULL DEFAULT '[]',
    details8         text     NOT NULL DEFAULT '{}',
    text14           text     NOT NULL DEFAULT '',
    number9          bigint   NOT NULL DEFAULT 0,
    number10         bigint   NOT NULL DEFAULT 0,

    callback_status           integer  NOT NULL DEFAULT 0,
    sanitized_callback_status integer  NOT NULL DEFAULT 0,
    sanitized_callback_retry  integer  NOT NULL DEFAULT 0,
    latest_processed_name     text     NOT NULL DEFAULT '',
    -- Files extracted from this archive so far.
    extracted_count           bigint   NOT NULL DEFAULT 0,
    download_progress         integer  NOT NULL DEFAULT 0,
    av_engine_count           smallint NOT NULL DEFAULT 0
);

-- Not unique: the data id is the request's key here.
CREATE INDEX IF NOT EXISTS cached_request_request_id_idx ON scan.cached_request (instance_id, request_id);

-- One engine's result for a cached request; id is the result's value0.
CREATE TABLE IF NOT EXISTS scan.cached_result (
    id          bigserial PRIMARY KEY,
    instance_id smallint NOT NULL,
    request_id  bigint   NOT NULL,
    code        integer  NOT NULL DEFAULT 0,
    text1       text     NOT NULL DEFAULT '',
    number1     bigint   NOT NULL DEFAULT 0,
    text2       text     NOT NULL DEFAULT '',
    text3       text     NOT NULL DEFAULT '',
    text4       text     NOT NULL DEFAULT '',
    text5       text     NOT NULL DEFAULT '',
    text6       text     NOT NULL DEFAULT '',
    text7       text     NOT NULL DEFAULT '',
    number2     bigint   NOT NULL DEFAULT 0,
    number3     bigint   NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS cached_result_request_id_idx ON scan.cached_result (instance_id, request_id);

-- The extraction-size estimate of an archive being scanned.
CREATE TABLE IF NOT EXISTS scan.size_estimate (
    instance_id   smallint NOT NULL,
    request_id    bigint   NOT NULL,
    size_estimate bigint   NOT NULL DEFAULT 0,
    current_size  bigint   NOT NULL DEFAULT 0,
    PRIMARY KEY (instance_id, request_id)
);

CREATE INDEX IF NOT EXISTS size_estimate_request_id_idx ON scan.size_estimate (request_id);
