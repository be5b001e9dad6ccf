# Unloading plug-in copies: the sample plug-in and fixtures that cannot leave the process.
if(FM_BUILD_APPS)
  fm_test(plugin_unload_test LINKS fm_trapreceiver_core
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_ace.supp"
    LABELS "concurrency")
  add_dependencies(plugin_unload_test fm_sample_trap_plugin fm_unload_pin_thread_local fm_unload_pin_unique
                   fm_unload_pin_nodelete fm_unload_pin_self)
  target_compile_definitions(plugin_unload_test PRIVATE
    SAMPLE_PLUGIN="$<TARGET_FILE:fm_sample_trap_plugin>"
    PIN_THREAD_LOCAL="$<TARGET_FILE:fm_unload_pin_thread_local>" PIN_UNIQUE="$<TARGET_FILE:fm_unload_pin_unique>"
    PIN_NODELETE="$<TARGET_FILE:fm_unload_pin_nodelete>" PIN_SELF="$<TARGET_FILE:fm_unload_pin_self>")
endif()
