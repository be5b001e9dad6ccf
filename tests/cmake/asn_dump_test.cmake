fm_test(asn_dump_test LABELS "concurrency")
