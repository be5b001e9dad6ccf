-- Alarms stored by the example trap receiver (fm_trapreceiver); one row per alarm.
-- AlarmSeq is assigned by the database, ascending: on SQLite the rowid (INTEGER PRIMARY KEY), on
-- PostgreSQL an identity that scripts/fmdb-init adds (db/alarm_upgrade.postgresql.sql), so
-- several receivers on one database never collide. An alarm's identity is the pair
-- (ReceiverID, JournalSeq): the receiver's id and the alarm's sequence in that receiver's
-- journal, so writing an alarm again inserts nothing. Rows stored before the identity existed
-- keep NULL there.
create table if not exists tbl_alarm (
  AlarmSeq    integer primary key,
  DevID       bigint not null,
  DevType     bigint not null,
  AlarmID     bigint not null,
  AlarmName   varchar(256) not null default '',
  AlarmLevel  integer not null,
  Category    integer not null,
  AlarmType   integer not null,
  NEFDN       varchar(1024) not null,
  FDN         varchar(1024) not null,
  OccurUtc    bigint not null,
  OccurNeTime bigint not null,
  OccurDst    bigint not null,
  FieldText   varchar(1024) not null default '',
  ExtendInfo  varchar(1024) not null default '',
  SourceIP    varchar(64) not null default '',
  ReceiverID  varchar(64),
  JournalSeq  bigint,
  constraint uq_alarm_identity unique (JournalSeq, ReceiverID)  -- the number first: it decides most comparisons
);

-- Alarms the database refused on their own (a text longer than its column, a constraint), kept
-- so that nothing is lost: Reason is the database's error text, AlarmHex the alarm as the
-- receiver had it, hex-encoded: every field in tbl_alarm's column order (DevID .. SourceIP) as
-- "<byte length>:<bytes>,", numbers in decimal. DeadAt: seconds since 1970 (UTC).
create table if not exists tbl_alarm_deadletter (
  ReceiverID  varchar(64) not null,
  JournalSeq  bigint not null,
  Reason      text not null,
  AlarmHex    text not null,
  DeadAt      bigint not null,
  primary key (JournalSeq, ReceiverID)
);
