if(FM_BUILD_APPS)
  fm_test(alarmd_life_test LINKS fm_alarmd_core)
endif()
