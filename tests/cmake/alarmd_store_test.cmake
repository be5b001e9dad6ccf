if(FM_BUILD_APPS)
  fm_test(alarmd_store_test LINKS fm_alarmd_core LABELS "database")
endif()
