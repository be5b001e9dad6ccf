fm_bench(alarmcfg_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alarmcfg_bench.cpp
  LINKS SQLite::SQLite3 PostgreSQL::PostgreSQL)
target_compile_definitions(alarmcfg_bench PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
