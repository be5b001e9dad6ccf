# End-to-end runs of the receiver's metrics with Debian's Prometheus server and promtool.
if(FM_BUILD_APPS)
  foreach(_case prometheus_counts_a_storm counters_answer_while_database_is_locked
                counters_answer_during_an_overload full_buffer_losses_counted)
    add_test(NAME TrapReceiverMetrics.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/metrics_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapReceiverMetrics.${_case} PROPERTIES TIMEOUT 120 LABELS e2e)
  endforeach()
endif()
