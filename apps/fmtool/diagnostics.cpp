// fmtool's run log and the reasons its messages give.
#include "diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      const std::string part = dir.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return ownDirectory(dir);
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
  static auto* kit = new exam::CDebugKit("", "", "");
  kit->RunLog(1, "fmtool: %s", line.c_str());
  return false;
}

}  // namespace fmtool
