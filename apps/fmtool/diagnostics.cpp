// fmtool's run log and the reasons its messages give.
#include "diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "fm_apps/files.h"
#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"

namespace fmtool {

namespace {

bool ownDirectory(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// `dir` and every missing parent made with mode 0700; true when it is then a directory of this
// user.
bool makeOwnDirectory(const std::string& dir) {
  std::string ignored;
  return fmapp::makeDirectories(dir, 0700, ignored) && ownDirectory(dir);
}

std::string userStateDirectory() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return std::string(state) + "/fm_trapfaultapi";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/fm_trapfaultapi";
  return std::string();
}

std::string g_runLog;

}  // namespace

int usage(const std::string& why) {
  std::fprintf(stderr, "fmtool: %s (see fmtool --help)\n", why.c_str());
  return kUsage;
}

std::string placeRunLog(const std::string& root) {
  const std::string logs = root + "var/logs";
  if (ownDirectory(logs)) {
    g_runLog = logs + "/fmtool.log";
  } else {
    const std::string mine = userStateDirectory();
    g_runLog = !mine.empty() && makeOwnDirectory(mine) ? mine + "/fmtool.log" : std::string();
  }
  ovix_debug::setLogFilePath(g_runLog);
  return g_runLog;
}

std::string seeRunLog() {
  return g_runLog.empty() ? std::string(" (see the lines above)") : " (see the run log " + g_runLog + ")";
}

bool openAlarmDatabase(int connections) {
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  std::string why;
  if (db->GetDBPool() != nullptr || db->Init(connections, why) == Ovixfmdb::FMDB_SUCCESS) return true;
  const std::string line =
      "cannot open the alarm database of " + Ovixfmdb::DBSettings::configFile() + ": " + ovix_debug::oneLine(why);
  std::fprintf(stderr, "fmtool: %s\n", line.c_str());
  fmapp::runLog().RunLog(1, "fmtool: %s", line.c_str());
  return false;
}

}  // namespace fmtool
