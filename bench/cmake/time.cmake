fm_bench(time_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/time_bench.cpp)
