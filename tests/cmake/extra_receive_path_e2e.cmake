# The receiver's receive path and resources from outside: a hung or stopped PostgreSQL server
# around starts, kills and reloads, a thousand reloads under traffic, idle HTTP clients, file
# modes. Every alarm counted by its id. Exit code 77: the case cannot run here (said why).
if(FM_BUILD_APPS)
  foreach(_case device_not_cached_pg_hung device_not_cached_pg_hung_killed device_not_cached_pg_hung_sigterm
                start_with_database_down reload_with_pg_hung_during_storm thousand_reloads_under_traffic
                idle_http_clients file_modes)
    add_test(NAME ReceivePath.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/receive_path_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} --sanitize "${FM_SANITIZE}" ${_case})
    set_tests_properties(ReceivePath.${_case} PROPERTIES TIMEOUT 600 LABELS "e2e;database" SKIP_RETURN_CODE 77)
  endforeach()
endif()
