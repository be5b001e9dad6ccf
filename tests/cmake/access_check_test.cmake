fm_test(access_check_test LABELS "concurrency")
