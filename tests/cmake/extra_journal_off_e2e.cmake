# JOURNAL=off end to end: every alarm stored once, counted by id.
if(FM_BUILD_APPS)
  add_test(NAME TrapReceiverJournalOff.one_sender_every_alarm_once
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/journal_off_e2e.py --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR} one_sender_every_alarm_once)
  set_tests_properties(TrapReceiverJournalOff.one_sender_every_alarm_once PROPERTIES TIMEOUT 180 LABELS e2e)
endif()
