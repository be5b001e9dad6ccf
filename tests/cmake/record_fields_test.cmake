if(FM_BUILD_APPS)
  fm_test(record_fields_test LINKS fm_trapreceiver_core LABELS database)
  target_include_directories(record_fields_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/journal)
endif()
