fm_test(error_table_test)
target_compile_definitions(error_table_test PRIVATE FM_FIXTURES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fixtures")
