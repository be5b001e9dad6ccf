// Where fmtool writes its run log, how its messages point there or give the reason itself, and
// its exit codes and usage line.
#pragma once

#include <string>

namespace fmtool {

// fmtool's exit codes: done, refused (the command could not be done), a usage error.
constexpr int kOk = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;

// A usage error is one line on standard error, what is wrong and where the full usage is;
// returns kUsage.
int usage(const std::string& why);

// Chooses the run log before fmtool's first line: <root>var/logs/fmtool.log when that directory
// exists and belongs to the user fmtool runs as (the service's user, or an operator's own root);
// else fmtool.log in the user's own state directory ($XDG_STATE_HOME/fm_trapfaultapi, or
// ~/.local/state/fm_trapfaultapi, made with mode 0700); else standard error. So the service's
// log directory never gets a file of another user, nor is made by fmtool. Returns the file, ""
// for standard error.
std::string placeRunLog(const std::string& root);

// " (see the run log FILE)", or " (see the lines above)" when the run log is standard error.
std::string seeRunLog();

// Opens the alarm database with `connections` connections unless it is open. When it cannot
// be, says so on standard error and in the run log with the database client's own reason (on
// one line) and returns false.
bool openAlarmDatabase(int connections);

}  // namespace fmtool
