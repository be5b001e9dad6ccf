# The metrics tests run a receiver on a root of make-demo-root.sh, with the sample plug-in.
if(FM_BUILD_APPS)
  fm_test(metrics_test LINKS fm_trapreceiver_core)
  target_compile_definitions(metrics_test PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                             FM_BUILD_DIR="${PROJECT_BINARY_DIR}" FM_VERSION="${PROJECT_VERSION}")
  add_dependencies(metrics_test fm_sample_trap_plugin)
endif()
