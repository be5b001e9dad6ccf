if(FM_BUILD_APPS)
  fm_test(delivery_connections_test LINKS fm_trapreceiver_core LABELS "concurrency")
endif()
