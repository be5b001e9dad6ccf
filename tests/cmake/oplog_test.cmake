fm_test(oplog_test LABELS "database")
