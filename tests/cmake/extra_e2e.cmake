# End-to-end runs of the example trap receiver against net-snmp's tools.
if(FM_BUILD_APPS)
  foreach(_case stores_exact_alarms reload_loses_nothing survives_malformed_stream device_known_through_outage)
    add_test(NAME TrapReceiver.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/receiver_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiver.${_case} PROPERTIES TIMEOUT 180 LABELS e2e)
  endforeach()
endif()
if(FM_BUILD_APPS)
  add_test(NAME Fmtool.CommandsAndExitCodes
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fmtool_cases.py --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR})
  set_tests_properties(Fmtool.CommandsAndExitCodes PROPERTIES TIMEOUT 120 LABELS e2e)
endif()
