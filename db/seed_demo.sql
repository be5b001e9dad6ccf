-- Demo alarm configuration: a few alarms of two device types.
INSERT INTO tbl_alm_exp_info (GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName) VALUES
  (1001, 1, 1, 3, '1,2#rack,shelf#slot', 0, 'Board removed'),
  (1001, 2, 2, 25, '1,2,3#port#', 0, 'Link down'),
  (1001, 3, 3, 7, '1#cpu#threshold', 2, 'CPU overload'),
  (2002, 10, 1, 0, '4,5#fan#', 0, 'Fan failure'),
  (2002, 11, 4, 2, '#power', 1, 'Power supply degraded');
