if(FM_BUILD_APPS)
  fm_test(trap_record_test LINKS fm_trapreceiver_core)
endif()
