# The receiver's trap decoder, built here with the fuzzer's instrumentation, over net-snmp.
pkg_check_modules(NETSNMP REQUIRED IMPORTED_TARGET netsnmp)
target_sources(fuzz_trap_decoder_fuzz PRIVATE ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver/trap_decoder.cpp)
target_include_directories(fuzz_trap_decoder_fuzz PRIVATE
  ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver ${PROJECT_SOURCE_DIR}/apps/fm_trapreceiver/include)
target_link_libraries(fuzz_trap_decoder_fuzz PRIVATE PkgConfig::NETSNMP)
