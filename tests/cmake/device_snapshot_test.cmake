# The device snapshot: database reads on both backends, the spool's copies, and receivers on a
# root of make-demo-root.sh (sample plug-in, SQLite).
if(FM_BUILD_APPS)
  fm_test(device_snapshot_test LINKS fm_trapreceiver_core
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_ace.supp"
    LABELS "concurrency;database")
  target_compile_definitions(device_snapshot_test PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             FM_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(device_snapshot_test fm_sample_trap_plugin)
endif()
