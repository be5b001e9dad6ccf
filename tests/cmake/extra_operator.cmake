# End-to-end runs of the lines an operator reads: refusals, a fresh root's run log, warnings.
if(FM_BUILD_APPS)
  foreach(_case refusal_lines sample_root_logs_alarms short_receive_buffer_warned)
    add_test(NAME TrapReceiverOperator.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/operator_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverOperator.${_case} PROPERTIES TIMEOUT 120 LABELS e2e)
  endforeach()
endif()
