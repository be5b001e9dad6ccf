if(FM_BUILD_APPS)
  fm_test(alarm_delivery_test LINKS fm_trapreceiver_core)
endif()
