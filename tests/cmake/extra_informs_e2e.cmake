# Informs answered only for what was kept: the journal full, its disk full, and informs across
# repeated kill -9 of the receiver. Exit code 77: the case cannot run here.
if(FM_BUILD_APPS)
  foreach(_case informs_journal_full informs_trap_records_journal_full informs_spool_disk_full informs_across_kill9
                informs_one_request_id_two_senders)
    add_test(NAME Informs.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/informs_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(Informs.${_case} PROPERTIES TIMEOUT 240 LABELS "e2e;database" SKIP_RETURN_CODE 77)
  endforeach()
endif()
