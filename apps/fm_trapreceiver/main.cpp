// fm_trapreceiver: the example trap receiver. Usage: fm_trapreceiver [--port N] [--bind ADDR]
// [--listen LIST] [--stats SECONDS] [--check-config]; the install root is OVIX_ROOT.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fm_apps/run_log.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "receiver.h"
#include "snmp_log.h"

namespace {

using fmapp::runLog;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: fm_trapreceiver [--port N] [--bind ADDRESS] [--listen LIST] [--stats SECONDS] [--check-config]\n"
               "       fm_trapreceiver --settings-table | --metrics-table\n"
               "  Receives SNMPv1/v2c/v3 traps and informs, dispatches them to the trap plug-ins of\n"
               "  $OVIX_ROOT/common/trapreceiver/plugins/trapdll/ and stores the alarms they make.\n"
               "  LIST: udp:HOST:PORT,udp6:[ADDRESS]:PORT,... (LISTEN of trapreceiver.cfg).\n"
               "  Settings: $OVIX_ROOT/etc/conf/trapreceiver.cfg, vok.cfg (NMReceiveTrapPort), fmdb.cfg,\n"
               "  snmpusers.cfg (SNMPv3 users, mode 0600).\n"
               "  --check-config checks those files as a start does and exits: 0 when the receiver could\n"
               "  start with them, 1 if not. --settings-table prints the keys of trapreceiver.cfg,\n"
               "  --metrics-table the keys of the counters line and the metrics of /metrics.\n"
               "  Signals: SIGHUP reloads settings, alarm configuration, plug-ins, SNMPv3 users and the\n"
               "  run log, SIGUSR1 prints the counters, SIGTERM/SIGINT drain and stop.\n");
}


// A check of the configuration leaves the root's run log alone.
bool g_toRunLog = true;

// A reason the receiver cannot run goes to standard error and to the run log alike, as one
// line (a database client's text may hold several).
void say(const char* prefix, const std::string& text) {
  const std::string line = ovix_debug::oneLine(text);
  std::fprintf(stderr, "fm_trapreceiver: %s%s\n", prefix, line.c_str());
  if (g_toRunLog) runLog().RunLog(1, "fm_trapreceiver: %s%s", prefix, line.c_str());
}

int fail(const std::string& why) {
  say("", why);
  return 1;
}

void warn(const std::string& text) { say("warning: ", text); }

}  // namespace

int main(int argc, char** argv) {
  // What the receiver creates holds alarms, identities or logs: nothing for other users.
  ::umask(027);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--settings-table") == 0) {
      std::fputs(fmrecv::settingsTableMarkdown().c_str(), stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--metrics-table") == 0) {
      std::fputs(fmrecv::metricsTableMarkdown().c_str(), stdout);
      return 0;
    }
  }
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fm_trapreceiver: OVIX_ROOT is not set\n");
    return 2;
  }
  bool checkOnly = false;
  // Command-line values are applied over the file's.
  fmrecv::SettingOverrides overrides;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check-config") {
      checkOnly = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--port" && fmapp::parseInteger(value, 0, 65535, overrides.port)) continue;
    if (arg == "--stats" && fmapp::parseInteger(value, 0, 86400, overrides.statsIntervalSeconds)) continue;
    if (arg == "--bind") {
      overrides.bindAddress = value;
      continue;
    }
    if (arg == "--listen") {
      overrides.listen = value;
      continue;
    }
    std::fprintf(stderr, "fm_trapreceiver: bad argument %s %s\n", arg.c_str(), value);
    usage(stderr);
    return 2;
  }

  g_toRunLog = !checkOnly;
  // Before any thread is started (the run log's own included): they all inherit the mask.
  fmrecv::Receiver::blockSignals();
  fmrecv::routeNetSnmpLog(checkOnly ? fmrecv::NetSnmpMessages::Dropped : fmrecv::NetSnmpMessages::RunLog);
  fmrecv::ReceiverSettings settings;
  fmrecv::SettingsReport report;
  fmrecv::checkConfiguration(overrides, settings, report);
  for (const std::string& w : report.warnings) warn(w);
  if (!report.ok()) {
    for (const std::string& e : report.errors) say("", e);
    return 1;
  }

  if (checkOnly) {
    const std::string trapDir = root + "common/trapreceiver/plugins/trapdll";
    struct stat st {};
    if (::stat(trapDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      warn(trapDir + ": no trap plug-in directory: no trap will be dispatched");
    }
    std::printf("fm_trapreceiver: the configuration of %s is valid (trap port %d)\n", root.c_str(), settings.port);
    return 0;
  }

  ::signal(SIGPIPE, SIG_IGN);
  fmrecv::Receiver receiver(settings, overrides);
  std::string why;
  if (!receiver.start(why)) return fail(why);
  return receiver.run();
}
