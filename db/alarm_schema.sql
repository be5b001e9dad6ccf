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

-- Trap records of the receiver: what it kept of an accepted datagram that made no alarm
-- (TRAP_LOG=unmatched) or of every one (TRAP_LOG=all). One row per trap, stored exactly once
-- like an alarm: (ReceiverID, JournalSeq) is its identity, from the same journal sequence as the
-- receiver's alarms, so a JournalSeq names either an alarm or a trap record of that receiver.
-- TrapSeq is assigned by the database, ascending (SQLite: the rowid; PostgreSQL: an identity
-- that db/alarm_upgrade.postgresql.sql adds).
--   ReceivedAt   milliseconds since 1970 (UTC) when the receiver read it
--   Listener     the listener it came in on, e.g. udp:127.0.0.1:162
--   Version      1, 2 (SNMPv2c) or 3; PduType 'trap' or 'inform'
--   Principal    'community #N' (the community's place in COMMUNITIES; a community is a
--                password and is not stored) or 'user NAME' (SNMPv3)
--   TrapOID      snmpTrapOID.0; SNMPv1 traps as RFC 3584 translates them (enterprise.0.specific,
--                or 1.3.6.1.6.3.1.1.5.N for generic trap N - 1)
--   AgentAddress the SNMPv1 agent-addr ('' for the other versions)
--   Uptime       hundredths of a second
--   DevID        the sending device, 0 when the sender is no known device; DevType its type
--   Reason       unknown_device, no_plugin, no_alarm, record_refused, or alarms (TRAP_LOG=all)
--   Detail       record_refused: the check's reason
--   AlarmCount   TRAP_LOG=all: the alarms it made, the rows of tbl_alarm of the same ReceiverID
--                with JournalSeq from JournalSeq - AlarmCount to JournalSeq - 1
--   Varbinds     one line per varbind, "OID = TYPE: VALUE" as net-snmp prints them
create table if not exists tbl_trap (
  TrapSeq      integer primary key,
  ReceiverID   varchar(64) not null,
  JournalSeq   bigint not null,
  ReceivedAt   bigint not null,
  SourceIP     varchar(64) not null,
  SourcePort   integer not null,
  Listener     varchar(128) not null,
  Version      integer not null,
  PduType      varchar(8) not null,
  Principal    varchar(128) not null,
  TrapOID      varchar(1024) not null,
  AgentAddress varchar(64) not null default '',
  Uptime       bigint not null,
  DevID        bigint not null,
  DevType      bigint not null,
  Reason       varchar(32) not null,
  Detail       varchar(1024) not null default '',
  AlarmCount   integer not null default 0,
  Varbinds     text not null,
  constraint uq_trap_identity unique (JournalSeq, ReceiverID)
);
create index if not exists ix_trap_received on tbl_trap (ReceivedAt);

-- Trap records the database refused on their own, as tbl_alarm_deadletter keeps alarms: TrapHex
-- is the record hex-encoded, every field in tbl_trap's column order (ReceivedAt .. Varbinds) as
-- "<byte length>:<bytes>,".
create table if not exists tbl_trap_deadletter (
  ReceiverID  varchar(64) not null,
  JournalSeq  bigint not null,
  Reason      text not null,
  TrapHex     text not null,
  DeadAt      bigint not null,
  primary key (JournalSeq, ReceiverID)
);
