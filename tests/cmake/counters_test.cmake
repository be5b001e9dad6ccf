if(FM_BUILD_APPS)
  fm_test(counters_test LINKS fm_trapreceiver_core)
  target_compile_definitions(counters_test PRIVATE FM_README="${PROJECT_SOURCE_DIR}/README.md"
                             FM_VERSION="${PROJECT_VERSION}")
endif()
