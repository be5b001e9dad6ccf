if(TARGET fm_alarmd)
  fm_bench(alarmd_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/alarmd_bench.cpp LINKS fm_alarm_query)
  target_compile_definitions(alarmd_bench PRIVATE FM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    FM_ALARMD_BIN="$<TARGET_FILE:fm_alarmd>")
  add_dependencies(alarmd_bench fm_alarmd)
endif()
