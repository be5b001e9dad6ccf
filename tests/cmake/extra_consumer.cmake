# An outside project builds against the installed package (not in sanitizer builds, whose
# libraries need the sanitizer runtime at link time).
if(FM_SANITIZE STREQUAL "")
  add_test(NAME InstalledPackage.ConsumerBuildsWithFindPackage
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.sh ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
  set_tests_properties(InstalledPackage.ConsumerBuildsWithFindPackage PROPERTIES TIMEOUT 300)
endif()
