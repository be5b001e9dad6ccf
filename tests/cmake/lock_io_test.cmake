if(FM_BUILD_APPS)
  fm_test(lock_io_test LINKS fm_trapreceiver_core LABELS concurrency)
endif()
