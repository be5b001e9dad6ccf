if(FM_BUILD_APPS)
  fm_test(alarm_writer_isolation_test LINKS fm_trapreceiver_core LABELS database)
endif()
