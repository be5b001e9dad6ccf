# The plug-in registry tests copy the fixture plug-ins built in tests/fixtures/plugins into a
# temporary install root; their paths come in as compile definitions.
fm_test(plugins_test LINKS ${CMAKE_DL_LIBS})
set(_fixtures trap_main trap_dup_a trap_dup_b trap_empty_table trap_long_text trap_key_order no_symbols mml notify_a notify_b)
foreach(_f IN LISTS _fixtures)
  string(TOUPPER ${_f} _upper)
  target_compile_definitions(plugins_test PRIVATE FM_FIXTURE_${_upper}="$<TARGET_FILE:fm_fixture_${_f}>")
  add_dependencies(plugins_test fm_fixture_${_f})
endforeach()
target_compile_definitions(plugins_test PRIVATE
  FM_FIXTURE_README="${CMAKE_CURRENT_SOURCE_DIR}/fixtures/plugins/readme.txt")
target_include_directories(plugins_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/plugins)
