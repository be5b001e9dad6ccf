// exam::CDebugKit and Ovixcommon::TraceClient over one spdlog logger per process.
#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// ---- observers ----

template <typename Fn>
struct Registry {
  std::mutex lock;
  std::vector<std::pair<int, Fn>> entries;
  std::atomic<int> count{0};
  int next = 1;

  int add(Fn fn) {
    std::lock_guard<std::mutex> g(lock);
    entries.emplace_back(next, std::move(fn));
    count.store(static_cast<int>(entries.size()), std::memory_order_release);
    return next++;
  }
  void remove(int handle) {
    std::lock_guard<std::mutex> g(lock);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->first == handle) {
        entries.erase(it);
        break;
      }
    }
    count.store(static_cast<int>(entries.size()), std::memory_order_release);
  }
  bool empty() const { return count.load(std::memory_order_acquire) == 0; }
  template <typename Call>
  void notify(const Call& call) {
    std::lock_guard<std::mutex> g(lock);
    for (auto& e : entries) e.second(call);
  }
};

// Leaked on purpose: the static kits of the library log until the very end of the process.
Registry<ovix_debug::Observer>& logObservers() {
  static auto* r = new Registry<ovix_debug::Observer>;
  return *r;
}
Registry<ovix_debug::TraceObserver>& traceObservers() {
  static auto* r = new Registry<ovix_debug::TraceObserver>;
  return *r;
}

// ---- the sink ----

std::string programName() {
  char buf[64] = {0};
  std::FILE* f = std::fopen("/proc/self/comm", "r");
  if (f != nullptr) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) buf[0] = '\0';
    std::fclose(f);
  }
  std::string name(buf);
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  for (char& c : name) {
    if (c == '/' || c == ' ') c = '_';
  }
  return name.empty() ? std::string("process") : name;
}

void makeDirectories(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      const std::string part = path.substr(0, i);
      if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) return;
    }
  }
}

std::string computeLogPath() {
  std::string root;
  if (VokGetRootPath(root) == 0) return std::string();
  const std::string dir = root + "var/logs";
  makeDirectories(dir);
  return dir + "/" + programName() + ".log";
}

// Highest run-log level written to the sink (observers see every call): RUNLOG_LEVEL in the
// settings file, default 3 (everything).
int sinkLevelFromSettings() {
  const std::string file = VokGetSettingsFile();
  if (file.empty()) return 3;
  char value[16] = {0};
  int len = sizeof value;
  if (OvixGetRegString("RUNLOG_LEVEL", value, len, file.c_str()) == 0) return 3;
  return std::atoi(value);
}

// What a line carries between the time stamp and the thread id: "[L3]", "[E1]", "[T5 m16]".
struct LineTag {
  char kind;
  int level;
  bool withModule;
  int module;
};

// One copy of the whole text (the buffer's own append copies char by char).
void appendText(spdlog::memory_buf_t& out, const char* text, std::size_t length) {
  const std::size_t at = out.size();
  out.resize(at + length);
  std::memcpy(out.data() + at, text, length);
}

template <typename Integer>
void appendInteger(spdlog::memory_buf_t& out, Integer value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  appendText(out, digits, static_cast<std::size_t>(end - digits));
}

// "YYYY-MM-DD HH:MM:SS.mmm " in local time; the text up to the seconds is made once a second.
struct StampText {
  std::time_t second = 0;
  bool haveSecond = false;
  char secondText[64] = {0};  // "YYYY-MM-DD HH:MM:SS." of `second`
  std::size_t secondLength = 0;

  void append(spdlog::memory_buf_t& out) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
    const std::time_t now = static_cast<std::time_t>(seconds.count());
    if (!haveSecond || now != second) {
      std::tm local{};
      localtime_r(&now, &local);
      const int n = std::snprintf(secondText, sizeof secondText, "%04d-%02d-%02d %02d:%02d:%02d.",
                                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                                  local.tm_sec);
      secondLength = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof secondText - 1) : 0;
      second = now;
      haveSecond = true;
    }
    appendText(out, secondText, secondLength);
    const char fraction[4] = {static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                              static_cast<char>('0' + millis % 10), ' '};
    appendText(out, fraction, sizeof fraction);
  }
};

// One whole line, with its end, appended to `out`.
void appendLine(spdlog::memory_buf_t& out, StampText& stamp, const LineTag& tag, std::size_t tid,
                const std::string& text) {
  stamp.append(out);
  out.push_back('[');
  out.push_back(tag.kind);
  appendInteger(out, tag.level);
  if (tag.withModule) {
    appendText(out, " m", 2);
    appendInteger(out, tag.module);
  }
  appendText(out, "] [tid ", 7);
  appendInteger(out, tid);
  appendText(out, "] ", 2);
  appendText(out, text.data(), text.size());
  out.push_back('\n');
}

// The lines a thread keeps while a LineBatch is open on it.
struct KeptLines {
  int depth = 0;  // open batches
  spdlog::memory_buf_t lines;
  StampText stamp;
};
thread_local KeptLines t_kept;
constexpr std::size_t kMaxKeptBytes = 256 * 1024;  // written early past this

// The run-log file (or standard error), reopened by name on request so that a rotated file is
// let go of. A line is formatted in one pass under the sink's lock and handed to the stream in
// one write, so that lines of several threads never interleave; the time stamp is read under
// the same lock, so lines stand in the file in the order of their stamps. The file's stream
// buffer is large: lines reach the kernel in few big writes, and every flush (at once for
// level-1 lines and errors, else by the process's flusher within a second) writes all of it.
class RunLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  // Lines go to standard error when `path` is empty. Throws spdlog::spdlog_ex when the file
  // cannot be opened.
  explicit RunLogSink(const std::string& path) : m_path(path) {
    if (!m_path.empty()) m_file = openFile(m_path);
  }

  // The old file stays in use when the new one cannot be opened: no line is lost to a failed
  // reopen.
  bool reopen(std::string& why) {
    std::unique_ptr<OpenFile> fresh;
    try {
      fresh = openFile(m_path);
    } catch (const spdlog::spdlog_ex& e) {
      why = e.what();
      return false;
    }
    std::lock_guard<std::mutex> g(mutex_);
    flushLocked();
    m_file.swap(fresh);
    return true;
  }

  void write(const LineTag& tag, const std::string& text, bool flushNow) {
    const std::size_t tid = spdlog::details::os::thread_id();
    KeptLines& kept = t_kept;
    if (kept.depth > 0 && !flushNow) {
      appendLine(kept.lines, kept.stamp, tag, tid, text);
      if (kept.lines.size() >= kMaxKeptBytes) writeKept();
      return;
    }
    std::lock_guard<std::mutex> g(mutex_);
    if (kept.lines.size() > 0) writeKeptLocked(kept);  // what this thread kept goes first
    m_line.clear();
    appendLine(m_line, m_stamp, tag, tid, text);
    writeLocked(m_line, flushNow);
    // One very long line does not keep its memory for the rest of the process.
    if (m_line.capacity() > kKeptLineCapacity) m_line = spdlog::memory_buf_t();
  }

  // Writes the lines the calling thread kept.
  void writeKept() {
    KeptLines& kept = t_kept;
    if (kept.lines.size() == 0) return;
    std::lock_guard<std::mutex> g(mutex_);
    writeKeptLocked(kept);
  }

protected:
  // Lines given to the spdlog logger itself: the logger's pattern, flushed as the logger says.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    m_line.clear();
    formatter_->format(msg, m_line);
    writeLocked(m_line, false);
  }
  void flush_() override { flushLocked(); }

private:
  static constexpr std::size_t kStreamBuffer = 64 * 1024;
  static constexpr std::size_t kKeptLineCapacity = 64 * 1024;

  // The stream's buffer outlives the stream: `file` is declared last and so closed first.
  struct OpenFile {
    std::unique_ptr<char[]> buffer{new char[kStreamBuffer]};
    spdlog::details::file_helper file{bufferedBy(buffer.get())};
  };

  static spdlog::file_event_handlers bufferedBy(char* buffer) {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [buffer](const spdlog::filename_t&, std::FILE* stream) {
      std::setvbuf(stream, buffer, _IOFBF, kStreamBuffer);
    };
    return handlers;
  }

  static std::unique_ptr<OpenFile> openFile(const std::string& path) {
    // A run log holds alarm texts: made readable by its owner and group only (an existing file
    // keeps the mode it has).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd >= 0) ::close(fd);
    std::unique_ptr<OpenFile> made(new OpenFile);
    made->file.open(path, false);
    return made;
  }

  void writeKeptLocked(KeptLines& kept) {
    writeLocked(kept.lines, false);
    kept.lines.clear();
    if (kept.lines.capacity() > 2 * kMaxKeptBytes) kept.lines = spdlog::memory_buf_t();
  }

  void writeLocked(const spdlog::memory_buf_t& lines, bool flushNow) {
    try {
      if (m_file) {
        m_file->file.write(lines);
        if (flushNow) m_file->file.flush();
      } else {
        std::fwrite(lines.data(), 1, lines.size(), stderr);
        std::fflush(stderr);
      }
    } catch (const spdlog::spdlog_ex& e) {
      reportFailure(e.what());
    }
  }

  void flushLocked() {
    try {
      if (m_file) {
        m_file->file.flush();
      } else {
        std::fflush(stderr);
      }
    } catch (const spdlog::spdlog_ex& e) {
      reportFailure(e.what());
    }
  }

  // A file that cannot be written (full disk, read-only) is told on standard error, at most
  // once a second; the caller of the line goes on.
  void reportFailure(const char* what) {
    const auto now = std::chrono::steady_clock::now();
    if (m_reported && now - m_lastReport < std::chrono::seconds(1)) return;
    m_reported = true;
    m_lastReport = now;
    std::fprintf(stderr, "[*** LOG ERROR ***] [fm_runlog] %s\n", what);
  }

  const std::string m_path;
  std::unique_ptr<OpenFile> m_file;  // null: standard error
  spdlog::memory_buf_t m_line;
  StampText m_stamp;  // of the lines written at once
  bool m_reported = false;
  std::chrono::steady_clock::time_point m_lastReport;
};

struct Sink {
  std::shared_ptr<spdlog::logger> logger;  // registered for the process's flusher
  std::shared_ptr<RunLogSink> out;
  std::string path;  // empty when lines go to standard error
  std::atomic<int> maxLevel{3};
};

Sink& sink() {
  static Sink* s = [] {
    auto* made = new Sink;
    made->path = computeLogPath();
    made->maxLevel = sinkLevelFromSettings();
    try {
      if (!made->path.empty()) made->out = std::make_shared<RunLogSink>(made->path);
    } catch (const spdlog::spdlog_ex&) {
      made->path.clear();
    }
    if (!made->out) made->out = std::make_shared<RunLogSink>(std::string());
    made->logger = std::make_shared<spdlog::logger>("fm_runlog", made->out);
    made->logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    made->logger->set_level(spdlog::level::trace);
    made->logger->flush_on(spdlog::level::warn);
    try {
      spdlog::register_logger(made->logger);
      // The flushing thread takes no signal: a process that waits for its signals in one
      // thread (sigwait, signalfd) must not have them delivered to this one.
      sigset_t all, old;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, &old);
      spdlog::flush_every(std::chrono::seconds(1));
      pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } catch (const spdlog::spdlog_ex&) {
      // Another logger of that name: lines are still written, flushed by level and at exit.
    }
    return made;
  }();
  return *s;
}

void writeLine(char level, bool isError, const std::string& text) {
  Sink& s = sink();
  if (!isError && level > s.maxLevel) return;
  // Level-1 lines and errors are written through at once; the rest within a second, so that
  // a follower of the file sees them and a crash loses at most that second.
  const LineTag tag{isError ? 'E' : 'L', isError ? 1 : static_cast<int>(level), false, 0};
  s.out->write(tag, text, isError || level <= 1);
}

void publish(const exam::CDebugKit* kit, ovix_debug::CallKind kind, char level, const std::string& text) {
  if (!logObservers().empty()) logObservers().notify(ovix_debug::LogCall{kit, kind, level, text});
  writeLine(level, kind == ovix_debug::CallKind::Error, text);
}

// Formats into `out`, reusing its buffer.
void vformatInto(std::string& out, const char* format, va_list args) {
  out.clear();
  if (format == nullptr) return;
  char small[1024];
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<std::size_t>(n) < sizeof small) {
    out.assign(small, static_cast<std::size_t>(n));
    return;
  }
  out.resize(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<std::size_t>(n));
}

std::string vformat(const char* format, va_list args) {
  std::string text;
  vformatInto(text, format, args);
  return text;
}

}  // namespace

// ---- exam::CDebugKit ----

exam::CDebugKit::CDebugKit(const std::string&, const std::string&, const std::string&) {}
exam::CDebugKit::~CDebugKit() = default;

void exam::CDebugKit::RunLog(char level, const char* format, ...) {
  // A line the file does not take and nobody observes is not even formatted.
  if (level > sink().maxLevel.load(std::memory_order_relaxed) && logObservers().empty()) return;
  // One text buffer per thread spares an allocation per line; a nested call (an observer that
  // logs) formats into a string of its own.
  thread_local std::string reused;
  thread_local bool inUse = false;
  std::string own;
  std::string& text = inUse ? own : reused;
  struct Claim {
    bool& flag;
    bool was;
    ~Claim() { flag = was; }
  } claim{inUse, inUse};
  inUse = true;
  va_list args;
  va_start(args, format);
  vformatInto(text, format, args);
  va_end(args);
  publish(this, ovix_debug::CallKind::RunLog, level, text);
}

void exam::CDebugKit::RunLog(const std::string& text, char level, const std::string&) {
  publish(this, ovix_debug::CallKind::RunLog, level, text);
}

void exam::CDebugKit::Error(const std::string& text, const std::string&) {
  publish(this, ovix_debug::CallKind::Error, 1, text);
}

int ovix_debug::addObserver(Observer observer) { return logObservers().add(std::move(observer)); }
void ovix_debug::removeObserver(int handle) { logObservers().remove(handle); }
std::string ovix_debug::logFilePath() { return sink().path; }

ovix_debug::LineBatch::LineBatch() : m_outer(t_kept.depth == 0) { ++t_kept.depth; }

ovix_debug::LineBatch::~LineBatch() {
  --t_kept.depth;
  if (m_outer) sink().out->writeKept();
}

bool ovix_debug::reopenLogFile(std::string& why) {
  Sink& s = sink();
  s.maxLevel = sinkLevelFromSettings();
  if (s.path.empty()) return true;
  return s.out->reopen(why);
}
int ovix_debug::addTraceObserver(TraceObserver observer) { return traceObservers().add(std::move(observer)); }
void ovix_debug::removeTraceObserver(int handle) { traceObservers().remove(handle); }

// ---- Ovixcommon::TraceClient ----

namespace {

int traceLevelFromSettings() {
  const std::string file = VokGetSettingsFile();
  if (file.empty()) return 0;
  char value[16] = {0};
  int len = sizeof value;
  if (OvixGetRegString("TRACE_LEVEL", value, len, file.c_str()) == 0) return 0;
  return std::atoi(value);
}

std::atomic<int>& traceLevel() {
  static std::atomic<int> level{traceLevelFromSettings()};
  return level;
}

}  // namespace

Ovixcommon::TraceClient::TraceClient() = default;

Ovixcommon::TraceClient* Ovixcommon::TraceClient::instance() {
  static auto* client = new TraceClient;  // never destroyed, like the process's other kits
  return client;
}

bool Ovixcommon::TraceClient::checkValid(int level, int /*module*/) const {
  const int max = traceLevel().load(std::memory_order_relaxed);
  return level >= 1 && level <= max;
}

void Ovixcommon::TraceClient::setBody(std::string& body, const char* format, ...) {
  va_list args;
  va_start(args, format);
  body = vformat(format, args);
  va_end(args);
}

void Ovixcommon::TraceClient::trace(int level, int module, const std::string& body) {
  if (!traceObservers().empty()) traceObservers().notify(ovix_debug::TraceCall{level, module, body});
  sink().out->write(LineTag{'T', level, true, module}, body, false);
}

void Ovixcommon::TraceClient::setTraceLevel(int maxLevel) { traceLevel().store(maxLevel, std::memory_order_relaxed); }
