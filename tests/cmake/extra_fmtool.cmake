# End-to-end runs of fmtool and fmdb-init as an operator runs them.
if(FM_BUILD_APPS)
  foreach(_case wrong_database_user fmdb_init_usage)
    add_test(NAME FmtoolOperator.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/fmtool_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(FmtoolOperator.${_case} PROPERTIES TIMEOUT 120 LABELS e2e)
  endforeach()
endif()
