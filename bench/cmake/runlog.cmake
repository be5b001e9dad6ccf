fm_bench(runlog_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runlog_bench.cpp LINKS spdlog::spdlog)
