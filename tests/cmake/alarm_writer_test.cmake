if(FM_BUILD_APPS)
  fm_test(alarm_writer_test LINKS fm_trapreceiver_core LABELS "concurrency;database")
endif()
