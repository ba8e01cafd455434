-- Tables of scanned files and batches.
--
-- Columns carry the names of the scan request record's fields (data_id for
-- dataId, int_set2 for intSet2, ...). Integer sets are JSON array texts,
-- detail documents JSON object texts, unsigned 32-bit numbers bigint. NULL
-- in completion or number6 reads as -1: not finished, not known yet.

-- Files and batches draw their request ids from this one sequence, so a
-- request id names one request across both tables and every instance: the
-- reads go by request id or data id alone.
CREATE SEQUENCE IF NOT EXISTS scan.request_id_seq;

-- The data normalizer's table: it rewrites filetype_details (the record's
-- details1) of an instance's rows newer than its last processed request. A
-- database made before has only these three columns; the rest are added to
-- it below.
CREATE TABLE IF NOT EXISTS scan.file (
    instance_id      smallint NOT NULL,
    request_id       bigint   NOT NULL DEFAULT nextval('scan.request_id_seq'),
    filetype_details text,
    PRIMARY KEY (instance_id, request_id)
);

ALTER TABLE scan.file ALTER COLUMN request_id SET DEFAULT nextval('scan.request_id_seq');

-- In the order "scan.getFile" answers them.
ALTER TABLE scan.file
    ADD COLUMN IF NOT EXISTS text1            text,
    ADD COLUMN IF NOT EXISTS text2            text,
    ADD COLUMN IF NOT EXISTS data_id          text,
    ADD COLUMN IF NOT EXISTS number1          bigint,
    ADD COLUMN IF NOT EXISTS number2          bigint,
    ADD COLUMN IF NOT EXISTS completion       bigint,
    ADD COLUMN IF NOT EXISTS verdict          smallint,
    ADD COLUMN IF NOT EXISTS request_flag     boolean,
    ADD COLUMN IF NOT EXISTS int_set2         text,
    ADD COLUMN IF NOT EXISTS text3            text,
    ADD COLUMN IF NOT EXISTS number3          bigint,
    ADD COLUMN IF NOT EXISTS text4            text,
    ADD COLUMN IF NOT EXISTS number4          bigint,
    ADD COLUMN IF NOT EXISTS text5            text,
    ADD COLUMN IF NOT EXISTS text6            text,
    ADD COLUMN IF NOT EXISTS text7            text,
    ADD COLUMN IF NOT EXISTS text8            text,
    ADD COLUMN IF NOT EXISTS number5          bigint,
    ADD COLUMN IF NOT EXISTS text9            text,
    ADD COLUMN IF NOT EXISTS number6          bigint,
    ADD COLUMN IF NOT EXISTS text10           text,
    ADD COLUMN IF NOT EXISTS text11           text,
    ADD COLUMN IF NOT EXISTS details2         text,
    ADD COLUMN IF NOT EXISTS details3         text,
    ADD COLUMN IF NOT EXISTS details4         text,
    ADD COLUMN IF NOT EXISTS details5         text,
    ADD COLUMN IF NOT EXISTS details6         text,
    ADD COLUMN IF NOT EXISTS details7         text,
    ADD COLUMN IF NOT EXISTS flag2            boolean,
    ADD COLUMN IF NOT EXISTS code1            smallint,
    ADD COLUMN IF NOT EXISTS number11         bigint,
    -- -1: the children are not counted yet; "scan.updateNumberOfDirectChildren"
    -- counts and stores them.
    ADD COLUMN IF NOT EXISTS direct_children  bigint,
    ADD COLUMN IF NOT EXISTS number12         bigint,
    ADD COLUMN IF NOT EXISTS text13           text,
    ADD COLUMN IF NOT EXISTS number7          bigint,
    ADD COLUMN IF NOT EXISTS number8          bigint,
    ADD COLUMN IF NOT EXISTS text14           text,
    ADD COLUMN IF NOT EXISTS number9          bigint,
    ADD COLUMN IF NOT EXISTS number10         bigint,
    ADD COLUMN IF NOT EXISTS download_source  text,
    ADD COLUMN IF NOT EXISTS download_status  smallint,
    ADD COLUMN IF NOT EXISTS text16           text,
    ADD COLUMN IF NOT EXISTS details8         text,
    ADD COLUMN IF NOT EXISTS text17           text,
    -- How the file came: 1 submitted on its own ("rest"), 3 extracted from
    -- an archive ("extracted"), 4 part of a batch ("batched").
    ADD COLUMN IF NOT EXISTS kind             smallint,
    -- Request id of the archive (a scan.file row) or of the batch (a
    -- scan.batch row) the file belongs to.
    ADD COLUMN IF NOT EXISTS parent_id        bigint;

CREATE INDEX IF NOT EXISTS file_request_id_idx ON scan.file (request_id);
CREATE INDEX IF NOT EXISTS file_data_id_idx ON scan.file (data_id);
CREATE INDEX IF NOT EXISTS file_parent_id_idx ON scan.file (parent_id);

-- Batches, in the order "scan.getBatch" answers them.
CREATE TABLE IF NOT EXISTS scan.batch (
    request_id      bigint   PRIMARY KEY DEFAULT nextval('scan.request_id_seq'),
    text1           text,
    text2           text,
    data_id         text,
    number1         bigint,
    number2         bigint,
    completion      bigint,
    verdict         smallint,
    request_flag    boolean,
    int_set2        text,
    text3           text,
    number3         bigint,
    text4           text,
    number4         bigint,
    text12          text,
    flag3           boolean,
    direct_children bigint,
    text13          text,
    number7         bigint,
    number8         bigint,
    instance_id     smallint NOT NULL,
    text17          text
);

CREATE INDEX IF NOT EXISTS batch_data_id_idx ON scan.batch (data_id);
