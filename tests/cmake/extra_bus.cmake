# Command messages between processes over a real nats-server (single node and a three-node
# JetStream cluster, started by the tests): bus_peer processes exchange messages through the
# sending family; fmtool msg listens and sends.
pkg_check_modules(NATS REQUIRED IMPORTED_TARGET libnats)
add_executable(bus_peer bus/bus_peer.cpp)
target_link_libraries(bus_peer PRIVATE fm_trapfaultapi PkgConfig::NATS Threads::Threads)
if(FM_BUILD_APPS)
  foreach(_case exchange_100k_in_order outsend_answers durable_survives_kill9 cluster_server_killed
                impostor_refused malformed_never_handled queue_bounded_while_unreachable fmtool_listen_and_send
                tls_checks_the_server)
    add_test(NAME Bus.${_case}
      COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/bus_e2e.py --build ${PROJECT_BINARY_DIR}
              --source ${PROJECT_SOURCE_DIR} ${_case})
    # also in the ThreadSanitizer run: senders, receivers and libnats' threads meet in the task manager
    set_tests_properties(Bus.${_case} PROPERTIES TIMEOUT 300 LABELS "e2e;concurrency"
      ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan_nats.supp")
  endforeach()
endif()
