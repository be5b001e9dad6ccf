if(FM_BUILD_APPS)
  fm_test(trapreceiver_test LINKS fm_trapreceiver_core)
endif()
