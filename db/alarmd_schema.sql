-- Tables of the alarm service fm_alarmd, written for both backends (SQLite and PostgreSQL).
-- Only the active fm_alarmd writes them; queries (its HTTP API, fmtool) read them.
--
-- tbl_alarmd_alarm holds every alarm of the service and every event, told apart by Status:
-- 1 active and unacknowledged, 2 active and acknowledged, 3 cleared and unacknowledged (the
-- current alarms); 4 cleared and acknowledged (the history); 6 an event. AlarmRef is the
-- AlarmSeq of the stored alarm (tbl_alarm) that raised the alarm, or that became the event, so it
-- names the alarm for its whole life. Times: *Utc seconds since 1970 (UTC); *NeTime the network
-- element's local time as seconds of its own clock; *Dst the daylight-saving minutes the record
-- carried. Reason (events only): event, unmatched (a recovery notice that matched no active
-- alarm), not_clearable (a notice for an alarm that only an operator clears; RelatedRef names
-- it), category (a category the service does not know).
create table if not exists tbl_alarmd_alarm (
  AlarmRef      bigint not null primary key,
  DevID         bigint not null,
  DevType       bigint not null,
  AlarmID       bigint not null,
  AlarmName     varchar(256) not null default '',
  AlarmLevel    integer not null,
  Category      integer not null,
  AlarmType     integer not null,
  NEFDN         varchar(1024) not null,
  FDN           varchar(1024) not null,
  Status        integer not null,
  RepeatCount   bigint not null default 1,
  FirstUtc      bigint not null,
  FirstNeTime   bigint not null,
  FirstDst      bigint not null,
  LastUtc       bigint not null,
  LastNeTime    bigint not null,
  LastDst       bigint not null,
  LastAlarmSeq  bigint not null,
  ClearUtc      bigint not null default 0,
  ClearNeTime   bigint not null default 0,
  ClearDst      bigint not null default 0,
  ClearAlarmSeq bigint not null default 0,
  ClearedBy     varchar(511) not null default '',
  AckUtc        bigint not null default 0,
  AckedBy       varchar(511) not null default '',
  FieldText     varchar(1024) not null default '',
  ExtendInfo    varchar(1024) not null default '',
  SourceIP      varchar(64) not null default '',
  ReceiverID    varchar(64) not null default '',
  NbFiltFlag    integer not null default 0,
  InnerCorFlag  integer not null default 0,
  Reason        varchar(32) not null default '',
  RelatedRef    bigint not null default 0,
  ChangedUtc    bigint not null default 0
);
-- The current alarms (status 1 to 3) in the order the lists show them, newest first; the history
-- and the events are read through the primary key in the same order. No further index: each one
-- costs every new alarm and every change of status an entry (a device's alarms are found by
-- reading along these two, newest first, until a page is full).
create index if not exists idx_alarmd_alarm_current on tbl_alarmd_alarm (AlarmRef) where Status in (1, 2, 3);

-- Every change the service made, in the order it made them (ChangeSeq, given by the active
-- fm_alarmd: 1, 2, 3, ...). ChangeKind: raise, repeat, clear, ack, unack, event. A change keeps
-- the columns of its alarm that a change can set, as they were after it; the alarm's other
-- columns never change and are its row of tbl_alarmd_alarm (same AlarmRef). The newest rows are
-- kept (CHANGES_KEPT of alarmd.cfg), so a console or a northbound reader resumes from its last
-- ChangeSeq.
create table if not exists tbl_alarmd_change (
  ChangeSeq     bigint not null primary key,
  ChangeKind    varchar(16) not null,
  AlarmRef      bigint not null,
  ChangeUtc     bigint not null,
  Status        integer not null,
  RepeatCount   bigint not null,
  LastUtc       bigint not null,
  LastNeTime    bigint not null,
  LastDst       bigint not null,
  LastAlarmSeq  bigint not null,
  ClearUtc      bigint not null default 0,
  ClearNeTime   bigint not null default 0,
  ClearDst      bigint not null default 0,
  ClearAlarmSeq bigint not null default 0,
  ClearedBy     varchar(511) not null default '',
  AckUtc        bigint not null default 0,
  AckedBy       varchar(511) not null default '',
  ChangedUtc    bigint not null default 0
);

-- How far the service has read tbl_alarm, kept in the same transaction as the changes the read
-- alarms made: LastTxId and LastAlarmSeq of the last alarm applied (LastTxId is the PostgreSQL
-- transaction id that stored it, 0 on SQLite), LastChangeSeq the last change written.
create table if not exists tbl_alarmd_cursor (
  CursorName    varchar(64) not null primary key,
  LastTxId      bigint not null default 0,
  LastAlarmSeq  bigint not null default 0,
  LastChangeSeq bigint not null default 0,
  UpdatedUtc    bigint not null default 0
);

-- Where each registration of a remote-notify plug-in stands in the change log: the last change
-- it was given and reported delivered, or that its condition passed over. PlugIn is the
-- plug-in's file name, RegCondition the row's register condition, Ordinal the row's place among
-- that plug-in's rows of the same condition (1, 2, ...). Each row is written by its own notify
-- thread of the active fm_alarmd, in a transaction of its own; the change log keeps what the
-- slowest of them has not been given yet (NOTIFY_BACKLOG_MAX of alarmd.cfg bounds it).
create table if not exists tbl_alarmd_notify (
  PlugIn        varchar(255) not null,
  RegCondition  varchar(1024) not null,
  Ordinal       integer not null,
  LastChangeSeq bigint not null default 0,
  UpdatedUtc    bigint not null default 0,
  primary key (PlugIn, RegCondition, Ordinal)
);
