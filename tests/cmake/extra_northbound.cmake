# Northbound: fm_alarmd feeding its remote-notify plug-ins, and the JetStream plug-in, end to end
# over a real nats-server with JetStream (started by the tests): traps through fm_trapreceiver,
# fm_alarmd killed -9, the server stopped for a while, a plug-in whose condition takes some alarms.
if(FM_BUILD_APPS)
  pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
  add_executable(js_dump northbound/js_dump.cpp)
  target_link_libraries(js_dump PRIVATE PkgConfig::NATS)
  add_library(fm_test_notify_record MODULE northbound/record_plugin.cpp)
  target_include_directories(fm_test_notify_record PRIVATE ${PROJECT_SOURCE_DIR}/apps/fm_alarmd/include)
  target_link_libraries(fm_test_notify_record PRIVATE fm_trapfaultapi)
  set_target_properties(fm_test_notify_record PROPERTIES PREFIX "lib" OUTPUT_NAME "fm_test_notify_record")
  # In the ThreadSanitizer run the receiver, fm_alarmd and the plug-in meet all three libraries
  # whose reports are left out elsewhere, for the reasons their files give: one file of them all.
  set(_supp ${CMAKE_CURRENT_BINARY_DIR}/tsan_northbound.supp)
  file(WRITE ${_supp} "")
  foreach(_part tsan_ace.supp tsan_httplib.supp tsan_nats.supp)
    file(READ ${CMAKE_CURRENT_SOURCE_DIR}/${_part} _text)
    file(APPEND ${_supp} "${_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_part})
  endforeach()
  foreach(_case storm_exactly_once storm_exactly_once_postgresql kill9_exactly_once kill9_past_duplicate_window
                server_stopped_nothing_skipped retention_held_for_slow_plugin)
    add_test(NAME Northbound.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/northbound_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(Northbound.${_case} PROPERTIES TIMEOUT 300 LABELS "e2e;database;concurrency"
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${_supp}")
  endforeach()
endif()
