# Plug-in registry: loading 200 plug-ins of 50 rows against dlopen+dlsym, and the dispatch
# lookup against a flat std::map lookup. The plug-in is built like the test fixtures.
include(${PROJECT_SOURCE_DIR}/tests/fixtures/plugins/fixture_plugin.cmake)
fm_fixture_plugin(fm_bench_plugin SOURCES ${PROJECT_SOURCE_DIR}/tests/fixtures/plugins/bench_plugin.cpp)
fm_bench(plugins_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/../plugins_bench.cpp LINKS ${CMAKE_DL_LIBS})
target_compile_definitions(plugins_bench PRIVATE FM_BENCH_PLUGIN="$<TARGET_FILE:fm_bench_plugin>")
add_dependencies(plugins_bench fm_bench_plugin)
target_include_directories(plugins_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixtures/plugins)
