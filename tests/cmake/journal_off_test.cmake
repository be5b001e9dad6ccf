if(FM_BUILD_APPS)
  fm_test(journal_off_test LINKS fm_trapreceiver_core)
endif()
