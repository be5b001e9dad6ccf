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
