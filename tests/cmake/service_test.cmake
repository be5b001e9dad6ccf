if(FM_BUILD_APPS)
  fm_test(service_test LINKS fm_trapreceiver_core)
endif()
