# The writer's row isolation on PostgreSQL: a trigger raising for some alarms of a storm, and a
# column dropped from tbl_alarm.
if(FM_BUILD_APPS)
  foreach(_case pg_trigger_refuses_some pg_dropped_column)
    add_test(NAME RowIsolation.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/row_isolation_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(RowIsolation.${_case} PROPERTIES TIMEOUT 180 LABELS "e2e;database")
  endforeach()
endif()
