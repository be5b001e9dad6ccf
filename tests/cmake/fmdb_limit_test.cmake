fm_test(fmdb_limit_test LABELS "concurrency")
