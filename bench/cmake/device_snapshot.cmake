# The receiver's device snapshot: its load against plain client loops, its lookup per trap
# against the per-thread cache it replaced.
if(TARGET fm_trapreceiver_core)
  fm_bench(device_snapshot_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/device_snapshot_bench.cpp
    LINKS fm_trapreceiver_core SQLite::SQLite3 PostgreSQL::PostgreSQL)
  target_compile_definitions(device_snapshot_bench PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
