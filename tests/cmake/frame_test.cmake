fm_test(frame_test LABELS "concurrency")
