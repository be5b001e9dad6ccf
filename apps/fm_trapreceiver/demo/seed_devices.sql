-- Demo devices and their alarm configuration for fm_trapreceiver.
-- Device 7 (type 12) sends from 127.0.0.1; device 8 (type 14) from ::1. 127.0.0.2 is no device.
insert into tbl_comm_device (DevID, DevType, FDN, SourceIP) values
  (7, 12, 'NE=7', '127.0.0.1'),
  (8, 14, 'NE=8', '::1');
insert into tbl_comm_devtype (ConfigType, RealType, MainType) values (12, 12, 1), (14, 14, 1);
insert into tbl_ne_timezone (NEFDN, ZoneMinutes, DstMinutes) values ('NE=7', 480, 0), ('NE=8', -300, 60);
insert into tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName) values
  (12, 1001, 2, 3, '1,2#board,port#', 0, 'Link down'),
  (12, 1002, 1, 3, '1#board#', 0, 'Board removed'),
  (14, 2001, 3, 0, '1#fan#', 0, 'Fan failure');
