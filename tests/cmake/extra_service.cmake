# The receiver as a systemd service: notify protocol and unit check.
if(FM_BUILD_APPS)
  foreach(_case notify_protocol no_watchdog_unless_asked unit_verifies)
    add_test(NAME TrapReceiverService.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/service_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverService.${_case} PROPERTIES TIMEOUT 120 LABELS e2e)
  endforeach()
endif()
