// exam::CDebugKit and Ovixcommon::TraceClient over one spdlog logger per process.
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The run-log file, reopened by name on request so that a rotated file is let go of.
class ReopenableFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
  explicit ReopenableFileSink(const std::string& path) : m_path(path), m_file(new spdlog::details::file_helper) {
    m_file->open(m_path, false);
  }

  // The old file stays in use when the new one cannot be opened: no line is lost to a failed
  // reopen.
  bool reopen(std::string& why) {
    std::unique_ptr<spdlog::details::file_helper> fresh(new spdlog::details::file_helper);
    try {
      fresh->open(m_path, false);
    } catch (const spdlog::spdlog_ex& e) {
      why = e.what();
      return false;
    }
    std::lock_guard<std::mutex> g(mutex_);
    m_file->flush();
    m_file.swap(fresh);
    return true;
  }

protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    m_file->write(formatted);
  }
  void flush_() override { m_file->flush(); }

private:
  const std::string m_path;
  std::unique_ptr<spdlog::details::file_helper> m_file;
};

struct Sink {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<ReopenableFileSink> file;  // null when lines go to standard error
  std::string path;
  std::atomic<int> maxLevel{3};
};

Sink& sink() {
  static Sink* s = [] {
    auto* made = new Sink;
    made->path = computeLogPath();
    made->maxLevel = sinkLevelFromSettings();
    try {
      if (!made->path.empty()) {
        made->file = std::make_shared<ReopenableFileSink>(made->path);
        made->logger = std::make_shared<spdlog::logger>("fm_runlog", made->file);
      }
    } catch (const spdlog::spdlog_ex&) {
      made->path.clear();
      made->file.reset();
    }
    if (!made->logger) {
      made->logger = std::make_shared<spdlog::logger>("fm_runlog", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    made->logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
    made->logger->set_level(spdlog::level::trace);
    // Level-1 lines and errors are written through at once; the rest within a second, so that
    // a follower of the file sees them and a crash loses at most that second.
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
  const auto spLevel = isError ? spdlog::level::err : (level <= 1 ? spdlog::level::warn : spdlog::level::info);
  const char* tag = isError ? "E" : "L";
  s.logger->log(spLevel, "[{}{}] [tid {}] {}", tag, static_cast<int>(isError ? 1 : level),
                spdlog::details::os::thread_id(), text);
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

bool ovix_debug::reopenLogFile(std::string& why) {
  Sink& s = sink();
  s.maxLevel = sinkLevelFromSettings();
  if (!s.file) return true;
  return s.file->reopen(why);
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
  sink().logger->info("[T{} m{}] [tid {}] {}", level, module, spdlog::details::os::thread_id(), body);
}

void Ovixcommon::TraceClient::setTraceLevel(int maxLevel) { traceLevel().store(maxLevel, std::memory_order_relaxed); }
