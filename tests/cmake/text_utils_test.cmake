fm_test(text_utils_test LABELS "concurrency")
