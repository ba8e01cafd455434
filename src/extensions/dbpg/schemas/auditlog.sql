-- Audit trail.
CREATE TABLE IF NOT EXISTS auditlog.log (
    id          bigserial PRIMARY KEY,
    instance_id smallint NOT NULL,
    category    text     NOT NULL,
    subject     text     NOT NULL,
    action      text     NOT NULL,
    description text     NOT NULL,
    created_at  bigint   NOT NULL,  -- ms since the epoch
    value       integer  NOT NULL DEFAULT 0,
    username    text     NOT NULL
);

CREATE INDEX IF NOT EXISTS log_created_at_idx ON auditlog.log (created_at);
