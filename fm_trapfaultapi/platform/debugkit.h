// Run-log writer (exam::CDebugKit) and the process-wide trace client (Ovixcommon::TraceClient).
//
// Lines go to one log file per process under <root>var/logs/ (<program>.log), or to standard
// error when no install root is set. Level-1 lines and errors reach the file at once, every
// other line within a second. Each line carries a time stamp, the level and the thread
// id. Every operation accepts calls from several threads at once.
//
// Observers see every call exactly as it was made (level and text, before any formatting of
// the sink), so tests can assert the library's log lines.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace exam {

class OVIX_API CDebugKit {
public:
  // The three texts select nothing here; they are kept for the callers' sake.
  CDebugKit(const std::string& module, const std::string& file, const std::string& options);
  ~CDebugKit();
  CDebugKit(const CDebugKit&) = delete;
  CDebugKit& operator=(const CDebugKit&) = delete;

  // printf-style line at `level` (1 = failures and outcomes of note, 3 = traces).
  void RunLog(char level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // A whole text at `level`; the third argument is not used.
  void RunLog(const std::string& text, char level, const std::string& unused);
  // An error line (logged at level 1 with kind Error).
  void Error(const std::string& text, const std::string& unused);
};

}  // namespace exam

namespace ovix_debug {

enum class CallKind { RunLog, Error };

// One call made to any CDebugKit of the process.
struct LogCall {
  const exam::CDebugKit* kit;  // which kit was called
  CallKind kind;
  char level;                  // 1 for Error
  std::string text;            // the formatted text, exactly as passed
};

using Observer = std::function<void(const LogCall&)>;

// Registers an observer of every call; returns a handle for removeObserver. Observers are
// called on the logging thread, under a lock shared by all observers (keep them short).
OVIX_API int addObserver(Observer observer);
OVIX_API void removeObserver(int handle);

// While one lives, the last line the constructing thread logs (any kit, any level, whether the
// file takes it or not) that begins with `prefix` is kept in it: for a caller that learns of
// another component's failure as a result only and wants its reason, which that component
// logs (CheckAlmValid's line behind a plug-in's refusal). Nested captures: the inner one takes
// the lines while it lives. Costs nothing to the thread's lines while none is alive.
class OVIX_API LineCapture {
public:
  explicit LineCapture(const char* prefix);
  ~LineCapture();
  LineCapture(const LineCapture&) = delete;
  LineCapture& operator=(const LineCapture&) = delete;
  // The last line taken, "" when none was.
  const std::string& last() const { return m_last; }
  void clear() { m_last.clear(); }
  // A line of the thread (the run log calls it): kept when it begins with the prefix.
  void offer(const std::string& line) {
    if (line.compare(0, m_prefixLength, m_prefix) == 0) m_last.assign(line);
  }

private:
  const char* m_prefix;
  std::size_t m_prefixLength;
  std::string m_last;
  LineCapture* m_outer;
};

// Where lines go: the log file of this process, or "" for standard error. Re-read from the
// environment (OVIX_ROOT) on the first line written.
OVIX_API std::string logFilePath();

// `text` as one line (a database client's message may hold several): each run of line breaks
// and tabs becomes one blank, none is left at the end.
OVIX_API std::string oneLine(const std::string& text);

// Before the process's first line: its lines go to the file `path` (made if missing; its
// directory must exist) or, with "", to standard error, instead of <root>var/logs/<program>.log.
// False, changing nothing, once a line has been written.
OVIX_API bool setLogFilePath(const std::string& path);

// Opens the log file again by its name (after logrotate moved it away) and reads RUNLOG_LEVEL
// again. False with `why` when the file cannot be opened; lines then keep going to the old one.
OVIX_API bool reopenLogFile(std::string& why);

// While one is open on a thread, the lines that thread writes which need not reach the file at
// once (level 2 and above) are kept and written together when it closes, or before a level-1
// line or an error of the thread: one lock per batch of lines instead of one per line, for
// threads that log at a high rate side by side. Observers still see every call as it is made.
// A thread's lines keep their order; lines of different threads may stand out of the order of
// their time stamps by the length of a batch. A batch opened inside another is part of it.
class OVIX_API LineBatch {
public:
  LineBatch();
  ~LineBatch();
  LineBatch(const LineBatch&) = delete;
  LineBatch& operator=(const LineBatch&) = delete;

private:
  bool m_outer;
};

}  // namespace ovix_debug

namespace Ovixcommon {

// Trace lines of the platform: written only when checkValid(level, module) says so, which is
// decided by the setting TRACE_LEVEL=<max level> in <root>etc/conf/settings.cfg (absent: 0, off)
// or by setTraceLevel.
class OVIX_API TraceClient {
public:
  static TraceClient* instance();
  bool checkValid(int level, int module) const;
  // Formats the body of the next trace line (printf style) into `body`.
  static void setBody(std::string& body, const char* format, ...) __attribute__((format(printf, 2, 3)));
  void trace(int level, int module, const std::string& body);
  // Test seam and run-time switch: lines of level <= maxLevel are valid; 0 switches tracing off.
  void setTraceLevel(int maxLevel);

private:
  TraceClient();
};

}  // namespace Ovixcommon

namespace ovix_debug {

// One trace line as seen by observers of the trace client.
struct TraceCall {
  int level;
  int module;
  std::string body;
};
using TraceObserver = std::function<void(const TraceCall&)>;
OVIX_API int addTraceObserver(TraceObserver observer);
OVIX_API void removeTraceObserver(int handle);

}  // namespace ovix_debug
