if(FM_BUILD_APPS)
  fm_test(apps_common_test LINKS fm_apps_common)
endif()
