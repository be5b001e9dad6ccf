if(FM_BUILD_APPS)
  fm_test(ops_test LINKS fm_trapreceiver_core)
  add_dependencies(ops_test fm_ops_marker_a fm_ops_marker_b)
  target_compile_definitions(ops_test PRIVATE
    MARKER_A="$<TARGET_FILE:fm_ops_marker_a>" MARKER_B="$<TARGET_FILE:fm_ops_marker_b>")
endif()
