# The journal's files removed, replaced, truncated or cut, before a start and while the receiver
# runs: no alarm is lost as a false duplicate, what was held is delivered, what was lost is told.
if(FM_BUILD_APPS)
  foreach(_case before_start_deleted before_start_deleted_database_down before_start_replaced before_start_truncated before_start_wal_cut
                while_running_deleted while_running_replaced while_running_truncated while_running_wal_cut)
    add_test(NAME JournalIdentity.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/journal_identity_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(JournalIdentity.${_case} PROPERTIES TIMEOUT 150 LABELS "e2e;database")
  endforeach()
endif()
