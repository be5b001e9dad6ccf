# The shipped logrotate example, run by Debian's logrotate against a running receiver.
if(FM_BUILD_APPS)
  add_test(NAME Logrotate.two_rotations_a_day_and_a_failed_reload
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/logrotate_e2e.py --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR} two_rotations_a_day_and_a_failed_reload)
  set_tests_properties(Logrotate.two_rotations_a_day_and_a_failed_reload PROPERTIES TIMEOUT 120 LABELS e2e)
endif()
