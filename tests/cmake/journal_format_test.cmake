# The journal's format against a journal written by an earlier version (tests/fixtures/journal).
if(FM_BUILD_APPS)
  fm_test(journal_format_test LINKS fm_trapreceiver_core SQLite::SQLite3)
  target_include_directories(journal_format_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/journal)
  target_compile_definitions(journal_format_test PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
