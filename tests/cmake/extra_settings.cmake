# End-to-end checks that --check-config, the start and a reload of the receiver give one verdict.
if(FM_BUILD_APPS)
  foreach(_case check_config_agrees_with_start reload_applies_refuses_and_says_so)
    add_test(NAME TrapReceiverSettings.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/settings_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverSettings.${_case} PROPERTIES TIMEOUT 300 LABELS e2e)
  endforeach()
endif()
