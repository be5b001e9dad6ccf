# An outside project builds against the installed package (not in sanitizer builds, whose
# libraries need the sanitizer runtime at link time).
if(FM_SANITIZE STREQUAL "")
  add_test(NAME InstalledPackage.ConsumerBuildsWithFindPackage
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.sh ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
  set_tests_properties(InstalledPackage.ConsumerBuildsWithFindPackage PROPERTIES TIMEOUT 300)
endif()
# The installed package alone makes a root and a database and runs the receiver on it.
if(FM_BUILD_APPS)
  add_test(NAME InstalledPackage.RootFromInstallStoresAlarm
    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/consumer/installed_root.py --build ${PROJECT_BINARY_DIR}
            --source ${PROJECT_SOURCE_DIR})
  set_tests_properties(InstalledPackage.RootFromInstallStoresAlarm PROPERTIES TIMEOUT 180 LABELS e2e)
endif()
