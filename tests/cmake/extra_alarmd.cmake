# End-to-end tests of fm_alarmd: real traps through fm_trapreceiver, a PostgreSQL server of each
# test's own, kill -9 and a standby taking over.
if(FM_BUILD_APPS)
  foreach(_case life_sqlite life_postgresql crash_stream_sqlite crash_stream_postgresql standby_sqlite
                standby_postgresql service_and_config)
    add_test(NAME Alarmd.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/alarmd_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(Alarmd.${_case} PROPERTIES TIMEOUT 240 LABELS "e2e;database")
  endforeach()
endif()
