# Our BER reader against net-snmp's parse, which it calls as the reference.
set(_fuzz_target fuzz_trap_decoder_diff_fuzz)
include(${CMAKE_CURRENT_LIST_DIR}/trap_decoder_sources.cmake)
