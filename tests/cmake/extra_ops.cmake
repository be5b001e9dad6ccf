# End-to-end runs of operating the receiver: run log, start-up errors, reloads.
if(FM_BUILD_APPS)
  foreach(_case live_log reopen_after_rename flood_is_suppressed startup_errors database_unreachable port_in_use
                check_config new_alarm_row_after_reload reload_settings overwrite_loaded_plugin reload_with_plugins_changing)
    add_test(NAME TrapReceiverOps.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/ops_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverOps.${_case} PROPERTIES TIMEOUT 180 LABELS e2e)
  endforeach()
endif()
