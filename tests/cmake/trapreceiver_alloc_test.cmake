if(FM_BUILD_APPS)
  fm_test(trapreceiver_alloc_test LINKS fm_trapreceiver_core ${CMAKE_DL_LIBS})
  target_compile_definitions(trapreceiver_alloc_test PRIVATE
    FM_SAMPLE_PLUGIN="$<TARGET_FILE:fm_sample_trap_plugin>" FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FM_BUILD_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(trapreceiver_alloc_test fm_sample_trap_plugin)
endif()
