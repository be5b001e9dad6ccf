# The receiver's trap decoder, over net-snmp.
set(_fuzz_target fuzz_trap_decoder_fuzz)
include(${CMAKE_CURRENT_LIST_DIR}/trap_decoder_sources.cmake)
