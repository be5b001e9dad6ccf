if(FM_BUILD_APPS)
  fm_test(alarmd_query_test LINKS fm_alarm_query ENVIRONMENT "TZ=Asia/Shanghai" LABELS "database")
endif()
