# The receiver's decoding sources, built into fuzz target `_fuzz_target` with the fuzzer's
# instrumentation, over net-snmp (the receiver itself is not part of this tree).
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
set(_recv ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver)
target_sources(${_fuzz_target} PRIVATE ${_recv}/trap_decoder.cpp ${_recv}/ber_trap_reader.cpp)
target_include_directories(${_fuzz_target} PRIVATE ${_recv} ${_recv}/include ${PROJECT_SOURCE_DIR}/apps/common/include)
target_link_libraries(${_fuzz_target} PRIVATE PkgConfig::NETSNMP)
