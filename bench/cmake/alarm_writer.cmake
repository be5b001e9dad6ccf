if(TARGET fm_trapreceiver_core)
  fm_bench(alarm_writer_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alarm_writer_bench.cpp
    LINKS fm_trapreceiver_core SQLite::SQLite3 PostgreSQL::PostgreSQL)
  target_compile_definitions(alarm_writer_bench PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
