# The receiver's per-plug-in dispatch counts against the dispatch without them.
if(FM_BUILD_APPS)
  fm_bench(metrics_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../metrics_bench.cpp LINKS fm_trapreceiver_core)
endif()
