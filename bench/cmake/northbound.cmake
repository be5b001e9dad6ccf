# Northbound alarms into JetStream through fm_alarmd and its JetStream plug-in against a bare
# js_Publish loop (bench/bus/northbound.py, run by bench/bus/run.py). No Google Benchmark program:
# its peer lives in bench/bus/ of the build tree, beside the bus benchmark's.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
add_executable(nb_bench_peer ${CMAKE_CURRENT_LIST_DIR}/../bus/nb_bench_peer.cpp)
target_link_libraries(nb_bench_peer PRIVATE PkgConfig::NATS)
set_target_properties(nb_bench_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/bus)
