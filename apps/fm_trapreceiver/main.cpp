// fm_trapreceiver: the example trap receiver. Usage: fm_trapreceiver [--port N] [--bind ADDR]
// [--listen LIST] [--stats SECONDS]; the install root is OVIX_ROOT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/msgutil.h"
#include "receiver.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: fm_trapreceiver [--port N] [--bind ADDRESS] [--listen LIST] [--stats SECONDS]\n"
               "  Receives SNMPv1/v2c/v3 traps and informs, dispatches them to the trap plug-ins of\n"
               "  $OVIX_ROOT/common/trapreceiver/plugins/trapdll/ and stores the alarms they make.\n"
               "  LIST: udp:HOST:PORT,udp6:[ADDRESS]:PORT,... (LISTEN of trapreceiver.cfg).\n"
               "  Settings: $OVIX_ROOT/etc/conf/trapreceiver.cfg, vok.cfg (NMReceiveTrapPort), fmdb.cfg,\n"
               "  snmpusers.cfg (SNMPv3 users, mode 0600).\n"
               "  Signals: SIGHUP reloads the plug-ins' tables, SIGUSR1 prints the counters,\n"
               "  SIGTERM/SIGINT drain and stop.\n");
}

bool number(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fm_trapreceiver: OVIX_ROOT is not set\n");
    return 2;
  }
  fmrecv::ReceiverSettings settings = fmrecv::ReceiverSettings::load();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--port" && number(value, 0, 65535, settings.port)) continue;
    if (arg == "--stats" && number(value, 0, 86400, settings.statsIntervalSeconds)) continue;
    if (arg == "--bind") {
      settings.bindAddress = value;
      continue;
    }
    if (arg == "--listen") {
      settings.listen = value;
      continue;
    }
    std::fprintf(stderr, "fm_trapreceiver: bad argument %s %s\n", arg.c_str(), value);
    usage(stderr);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  fmrecv::Receiver::blockSignals();
  fmrecv::Receiver receiver(settings);
  std::string why;
  if (!receiver.start(why)) {
    std::fprintf(stderr, "fm_trapreceiver: %s\n", why.c_str());
    return 1;
  }
  return receiver.run();
}
