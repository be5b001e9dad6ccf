-- Alarms stored by the example trap receiver (fm_trapreceiver); one row per alarm.
create table if not exists tbl_alarm (
  AlarmSeq    bigint not null primary key,   -- assigned by the receiver, ascending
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
  SourceIP    varchar(64) not null default ''
);
