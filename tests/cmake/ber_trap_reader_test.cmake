if(FM_BUILD_APPS)
  fm_test(ber_trap_reader_test LINKS fm_trapreceiver_core)
endif()
