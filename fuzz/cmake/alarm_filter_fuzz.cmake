# fm_alarmd's query layer (the program itself is not part of this tree), over nlohmann-json.
find_package(nlohmann_json REQUIRED)
set(_query ${PROJECT_SOURCE_DIR}/apps/fm_alarmd/query)
target_sources(fuzz_alarm_filter_fuzz PRIVATE ${_query}/alarm_filter.cpp ${_query}/alarm_row.cpp ${_query}/alarm_sql.cpp
  ${PROJECT_SOURCE_DIR}/apps/common/text.cpp)
target_include_directories(fuzz_alarm_filter_fuzz PRIVATE ${_query} ${PROJECT_SOURCE_DIR}/apps/common/include)
target_link_libraries(fuzz_alarm_filter_fuzz PRIVATE nlohmann_json::nlohmann_json)
