if(FM_BUILD_APPS)
  fm_test(alarmd_notify_test LINKS fm_alarmd_core LABELS "concurrency;database")
endif()
