-- Tables of the security service: the server's users and the operation log.
-- Written for both backends (SQLite and PostgreSQL).
create table if not exists tbl_sec_user (
  UserID   bigint not null primary key,
  UserName varchar(511) not null unique
);

-- One row per operation-log entry. LogTime: seconds since 1970-01-01 00:00:00 UTC; HostIP: the
-- client's IPv4 address as a number (2130706433 = 127.0.0.1); ResultFlag: 0 success, 1 partial,
-- 2 failure.
create table if not exists tbl_sec_oplog (
  LogTime      bigint not null,
  LogType      integer not null,
  HostIP       bigint not null,
  LogCategory  integer not null,
  CmdCode      bigint not null,
  ObjectName   varchar(256) not null default '',
  Detail       varchar(4096) not null default '',
  ErrorCode    bigint not null,
  SourceModule integer not null,
  ResultFlag   integer not null
);
create index if not exists idx_sec_oplog_time on tbl_sec_oplog (LogTime);
