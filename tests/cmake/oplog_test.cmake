fm_test(oplog_test LABELS "concurrency;database")
