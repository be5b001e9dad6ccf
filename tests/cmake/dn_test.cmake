fm_test(dn_test LABELS "concurrency;database")
