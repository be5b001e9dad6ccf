-- Schema of the fault-management database. Plain SQL that both SQLite and PostgreSQL accept;
-- scripts/fmdb-init applies it (inside the TABLE_PREFIX schema on PostgreSQL).

-- Static configuration of alarms, one row per (GroupID = device type, AlarmID). No unique key:
-- the loader keeps the first row read for a pair.
CREATE TABLE IF NOT EXISTS tbl_alm_exp_info (
  GroupID       BIGINT       NOT NULL,
  AlarmID       BIGINT       NOT NULL,
  AlarmLevel    SMALLINT,
  DefineField   SMALLINT,
  ExpFormat     VARCHAR(1024),
  ClearStrategy SMALLINT,
  AlarmName     VARCHAR(256)
);
CREATE INDEX IF NOT EXISTS idx_alm_exp_info_key ON tbl_alm_exp_info (GroupID, AlarmID);

-- Access tokens of the security service. Only hashes are kept, never the token text: the
-- lookup key is the SHA-256 of the token's selector half, VerifierHash that of its verifier
-- half (both lower-case hex). Acl holds canonical "address/prefix" entries joined by ",".
CREATE TABLE IF NOT EXISTS tbl_access_token (
  TokenKey     VARCHAR(64)   NOT NULL PRIMARY KEY,
  VerifierHash VARCHAR(64)   NOT NULL,
  UserName     VARCHAR(128)  NOT NULL,
  ExpiresAt    BIGINT        NOT NULL,
  Acl          VARCHAR(4000) NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_access_token_user ON tbl_access_token (UserName);
