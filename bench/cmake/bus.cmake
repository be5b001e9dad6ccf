# Messages between two processes through the task manager against a bare libnats loop
# (bench/bus/run.py, run by scripts/run-bench.sh). The peer program is no Google Benchmark
# program: it lives in bench/bus/ of the build tree.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
add_executable(bus_bench_peer ${CMAKE_CURRENT_LIST_DIR}/../bus/bus_bench_peer.cpp)
target_link_libraries(bus_bench_peer PRIVATE fm_trapfaultapi PkgConfig::NATS Threads::Threads)
set_target_properties(bus_bench_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bus)
