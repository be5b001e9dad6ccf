# The same binary under each server zone: expectations are per zone, never the machine's.
add_executable(time_test time_test.cpp)
target_link_libraries(time_test PRIVATE fm_trapfaultapi fm_test_support GTest::gtest_main GTest::gmock)
foreach(_zone UTC Asia/Shanghai America/New_York Asia/Kolkata Europe/London)
  string(REPLACE "/" "_" _suffix "${_zone}")
  gtest_discover_tests(time_test DISCOVERY_TIMEOUT 60 TEST_SUFFIX ".${_suffix}"
    PROPERTIES ENVIRONMENT "TZ=${_zone}")
  fm_test_whole(time_test SUFFIX ".${_suffix}" ENVIRONMENT "TZ=${_zone}")
endforeach()
