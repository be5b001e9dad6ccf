if(FM_BUILD_APPS)
  fm_test(settings_test LINKS fm_trapreceiver_core)
  target_compile_definitions(settings_test PRIVATE FM_README="${PROJECT_SOURCE_DIR}/README.md")
endif()
