if(FM_BUILD_APPS)
  fm_test(journal_identity_test LINKS fm_trapreceiver_core SQLite::SQLite3 LABELS concurrency)
endif()
