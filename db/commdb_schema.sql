-- Tables of the common database engine (devices, node paths, device types) and of the NE zones.
-- Written for both backends (SQLite and PostgreSQL).
create table if not exists tbl_comm_device (
  DevID    bigint not null primary key,
  DevType  bigint not null default 0,
  FDN      varchar(1024) not null,
  SourceIP varchar(64) not null default ''
);
create index if not exists idx_comm_device_fdn on tbl_comm_device (FDN);
create index if not exists idx_comm_device_ip on tbl_comm_device (SourceIP);

create table if not exists tbl_comm_nodepath (
  FDN      varchar(1024) not null primary key,
  NodePath varchar(1024) not null
);

create table if not exists tbl_comm_devtype (
  ConfigType bigint not null primary key,
  RealType   bigint not null,
  MainType   bigint not null default 0
);

create table if not exists tbl_ne_timezone (
  NEFDN       varchar(1024) not null primary key,
  ZoneMinutes bigint not null default 0,
  DstMinutes  bigint not null default 0
);
