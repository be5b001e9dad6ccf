// The net-snmp receiving baseline: a trap session on a UDP port, net-snmp's own select/read
// loop and a callback that only counts; exits after N traps (or an idle second) and prints the
// count and its CPU time per trap in ns.
//   netsnmp_loop PORT N
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <sys/select.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "loop_cpu.h"

namespace {

long g_traps = 0;

int onPdu(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void*) {
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE &&
      (pdu->command == SNMP_MSG_TRAP || pdu->command == SNMP_MSG_TRAP2)) {
    ++g_traps;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string address = std::string("udp:127.0.0.1:") + argv[1];
  const long want = std::atol(argv[2]);
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  init_snmp("netsnmp_loop");
  netsnmp_transport* t = netsnmp_transport_open_server("netsnmp_loop", address.c_str());
  if (t == nullptr) return 1;
  netsnmp_session session;
  snmp_sess_init(&session);
  session.callback = onPdu;
  session.version = SNMP_DEFAULT_VERSION;
  session.authenticator = nullptr;
  session.isAuthoritative = SNMP_SESS_UNKNOWNAUTH;
  if (snmp_add(&session, t, nullptr, nullptr) == nullptr) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  double start = -1;
  while (g_traps < want) {
    int fds = 0, block = 0;
    fd_set set;
    FD_ZERO(&set);
    timeval timeout{1, 0};
    snmp_select_info(&fds, &set, &timeout, &block);
    timeout = {1, 0};
    const int n = select(fds, &set, nullptr, nullptr, &timeout);
    if (n == 0 && start >= 0) break;  // idle for a second after the first trap: the rest is lost
    if (n > 0) {
      if (start < 0) start = processCpuNs();
      snmp_read(&set);
    }
  }
  const double used = processCpuNs() - (start < 0 ? processCpuNs() : start);
  std::printf("%ld %.1f\n", g_traps, used / (g_traps > 0 ? g_traps : 1));
  return 0;
}
