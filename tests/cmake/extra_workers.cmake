# End-to-end runs of the receiver with several receive workers.
if(FM_BUILD_APPS)
  foreach(_case many_senders_exact_and_in_order workers_setting_refused)
    add_test(NAME TrapReceiverWorkers.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/workers_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverWorkers.${_case} PROPERTIES TIMEOUT 180 LABELS e2e)
  endforeach()
endif()
