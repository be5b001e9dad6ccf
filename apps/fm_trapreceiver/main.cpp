// fm_trapreceiver: the example trap receiver. Usage: fm_trapreceiver [--port N] [--bind ADDR]
// [--listen LIST] [--stats SECONDS] [--check-config]; the install root is OVIX_ROOT.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "receiver.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               "usage: fm_trapreceiver [--port N] [--bind ADDRESS] [--listen LIST] [--stats SECONDS] [--check-config]\n"
               "  Receives SNMPv1/v2c/v3 traps and informs, dispatches them to the trap plug-ins of\n"
               "  $OVIX_ROOT/common/trapreceiver/plugins/trapdll/ and stores the alarms they make.\n"
               "  LIST: udp:HOST:PORT,udp6:[ADDRESS]:PORT,... (LISTEN of trapreceiver.cfg).\n"
               "  Settings: $OVIX_ROOT/etc/conf/trapreceiver.cfg, vok.cfg (NMReceiveTrapPort), fmdb.cfg,\n"
               "  snmpusers.cfg (SNMPv3 users, mode 0600).\n"
               "  --check-config checks those files and exits: 0 when the receiver could start, 1 if not.\n"
               "  Signals: SIGHUP reloads settings, alarm configuration, plug-ins, SNMPv3 users and the\n"
               "  run log, SIGUSR1 prints the counters, SIGTERM/SIGINT drain and stop.\n");
}

bool number(const char* text, int low, int high, int& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > high) return false;
  out = static_cast<int>(v);
  return true;
}

exam::CDebugKit& runLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

// A check of the configuration leaves the root's run log alone.
bool g_toRunLog = true;

// A reason the receiver cannot run goes to standard error and to the run log alike, as one
// line (a database client's text may hold several).
void say(const char* prefix, const std::string& text) {
  std::string line;
  for (const char c : text) {
    const bool blank = c == '\n' || c == '\r' || c == '\t';
    if (!blank) {
      line += c;
    } else if (!line.empty() && line.back() != ' ') {
      line += ' ';
    }
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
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
  }
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fm_trapreceiver: OVIX_ROOT is not set\n");
    return 2;
  }
  fmrecv::ReceiverSettings settings;
  bool checkOnly = false;
  bool portGiven = false;
  // Command-line values are applied after the file's.
  std::string bind;
  std::string listen;
  int port = 0;
  int stats = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--check-config") {
      checkOnly = true;
      continue;
    }
    if (i + 1 >= argc) {
      usage(stderr);
      return 2;
    }
    const char* value = argv[++i];
    if (arg == "--port" && number(value, 0, 65535, port)) {
      portGiven = port != 0;
      continue;
    }
    if (arg == "--stats" && number(value, 0, 86400, stats)) continue;
    if (arg == "--bind") {
      bind = value;
      continue;
    }
    if (arg == "--listen") {
      listen = value;
      continue;
    }
    std::fprintf(stderr, "fm_trapreceiver: bad argument %s %s\n", arg.c_str(), value);
    usage(stderr);
    return 2;
  }

  g_toRunLog = !checkOnly;
  // Before any thread is started (the run log's own included): they all inherit the mask.
  fmrecv::Receiver::blockSignals();
  fmrecv::SettingsReport report;
  const std::string file = fmrecv::settingsFile();
  fmrecv::loadSettingsFile(file, settings, report);
  for (const std::string& w : report.warnings) warn(w);
  if (!report.ok()) {
    for (const std::string& e : report.errors) say("", e);
    return 1;
  }
  if (!bind.empty()) settings.bindAddress = bind;
  if (!listen.empty()) settings.listen = listen;
  if (portGiven) settings.port = port;
  if (stats >= 0) settings.statsIntervalSeconds = stats;
  std::string why;
  bool needPort = settings.listen.empty();
  if (!settings.listen.empty()) {
    std::vector<fmrecv::ListenAddress> addresses;
    if (!fmrecv::parseListen(settings.listen, addresses, why)) return fail(file + ": LISTEN=" + settings.listen + ": " + why);
    for (const fmrecv::ListenAddress& address : addresses) needPort = needPort || address.port < 0;
  }
  if (needPort && settings.port == 0 && !fmrecv::trapPortFromVok(settings.port, why)) return fail(why);
  if (settings.v1DeviceAddress != "source" && settings.v1DeviceAddress != "agent") {
    return fail(file + ": V1_DEVICE_ADDRESS=" + settings.v1DeviceAddress + ": must be source or agent");
  }
  if (fmrecv::securityLevelFromText(settings.minSecurityLevel) == 0) {
    return fail(file + ": MIN_SECURITY_LEVEL=" + settings.minSecurityLevel +
                ": must be noAuthNoPriv, authNoPriv or authPriv");
  }
  if (!fmrecv::checkDatabaseSettings(why)) return fail(why);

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
  fmrecv::Receiver receiver(settings);
  if (!receiver.start(why)) return fail(why);
  return receiver.run();
}
