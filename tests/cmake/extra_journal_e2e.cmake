# Fault tests of the receiver's journal and delivery: real database servers stopped, frozen and
# filled from outside, every alarm counted by its id. Exit code 77: the case cannot run here.
if(FM_BUILD_APPS)
  foreach(_case pg_stopped_mid_storm pg_hung_receiver_killed sigterm_database_hung non_utf8_among_2000
                sqlite_read_only sqlite_full_disk two_receivers_one_database pg_four_connections_stopped_and_killed)
    add_test(NAME ReceiverJournal.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/journal_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(ReceiverJournal.${_case} PROPERTIES TIMEOUT 150 LABELS "e2e;database" SKIP_RETURN_CODE 77)
  endforeach()
endif()
