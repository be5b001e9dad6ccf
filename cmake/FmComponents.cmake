# Helpers that every component uses, so that a component's CMakeLists.txt is a few lines.

set_property(GLOBAL PROPERTY FM_PLATFORM_TARGETS "")

# fm_platform_component(<name> SOURCES <files...> [PUBLIC_LINKS <targets...>] [PRIVATE_LINKS <targets...>])
# Builds libovix_platform_<name>.so (target ovix_platform_<name>, alias ovix::platform_<name>),
# installs and exports it, and links it into the library.
function(fm_platform_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LINKS;PRIVATE_LINKS" ${ARGN})
  set(target ovix_platform_${name})
  add_library(${target} SHARED ${ARG_SOURCES})
  add_library(ovix::platform_${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${FM_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE OVIX_BUILDING_PLATFORM)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  set_target_properties(${target} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
    EXPORT_NAME platform_${name})
  install(TARGETS ${target} EXPORT fm_trapfaultapiTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set_property(GLOBAL APPEND PROPERTY FM_PLATFORM_TARGETS ${target})
endfunction()

# fm_test(<name> [SOURCES extra...] [LINKS targets...] [ENVIRONMENT k=v...] [LABELS ...])
# One GoogleTest executable per family test source tests/<name>.cpp.
function(fm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS;ENVIRONMENT;LABELS" ${ARGN})
  add_executable(${name} ${name}.cpp ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE fm_trapfaultapi fm_test_support GTest::gtest_main GTest::gmock ${ARG_LINKS})
  set(props "")
  if(ARG_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  fm_test_whole(${name} ENVIRONMENT ${ARG_ENVIRONMENT} LABELS ${ARG_LABELS})
endfunction()

# fm_test_whole(<name> [SUFFIX s] [ENVIRONMENT k=v...] [LABELS ...])
# The executable run once as a whole, its tests in a random order (the seed is printed), so that
# no test depends on another having run, or not run, before it in the same process.
function(fm_test_whole name)
  cmake_parse_arguments(ARG "" "SUFFIX" "ENVIRONMENT;LABELS" ${ARGN})
  set(test ${name}.WholeShuffled${ARG_SUFFIX})
  add_test(NAME ${test} COMMAND ${name} --gtest_shuffle)
  set_tests_properties(${test} PROPERTIES TIMEOUT 600)
  if(ARG_ENVIRONMENT)
    set_tests_properties(${test} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${test} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()
