# Trap records: every trap that makes no alarm kept once in tbl_trap with why; TRAP_LOG=all and
# the link to the alarms; fmtool traps; the records through a database outage and kill -9.
if(FM_BUILD_APPS)
  foreach(_case every_trap_leaves_a_trace trap_log_all_links_alarms trap_records_survive_outage_and_kill9)
    add_test(NAME TrapRecords.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/trap_records_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(TrapRecords.${_case} PROPERTIES TIMEOUT 180 LABELS "e2e;database")
  endforeach()
endif()
