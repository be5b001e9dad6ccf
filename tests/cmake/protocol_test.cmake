if(FM_BUILD_APPS)
  fm_test(protocol_test LINKS fm_trapreceiver_core)
endif()
