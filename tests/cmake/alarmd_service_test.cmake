if(FM_BUILD_APPS)
  fm_test(alarmd_service_test LINKS fm_alarmd_core LABELS "concurrency;database"
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_httplib.supp")
endif()
