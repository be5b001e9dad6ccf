fm_test(taskmgr_platform_test LABELS "concurrency")
