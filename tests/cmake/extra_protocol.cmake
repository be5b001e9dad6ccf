# End-to-end runs of the receiver's SNMP protocols against net-snmp's snmptrap and snmpinform.
if(FM_BUILD_APPS)
  foreach(_case inform_v2c_answered inform_retransmitted_once v3_traps_and_informs_stored v3_refusals_counted
                users_file_refused engine_id_kept users_reloaded_on_sighup listeners_ipv4_and_ipv6
                ipv4_through_udp6_wildcard v1_agent_address)
    add_test(NAME Protocol.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/protocol_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    set_tests_properties(Protocol.${_case} PROPERTIES TIMEOUT 120 LABELS e2e)
  endforeach()
endif()
