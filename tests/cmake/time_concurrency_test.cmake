fm_test(time_concurrency_test ENVIRONMENT "TZ=America/New_York" LABELS "concurrency")
