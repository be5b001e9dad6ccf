// Shared test helpers: capture of run-log calls, temporary directories, environment guards.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmtest {

// Records every run-log call of the process while it lives.
class LogCapture {
public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<ovix_debug::LogCall> calls() const;
  // Texts of the calls, in order; with level > 0 only the calls at that level.
  std::vector<std::string> texts(char level = 0) const;
  // Texts of the calls made to one kit.
  std::vector<std::string> textsOf(const exam::CDebugKit* kit) const;
  bool contains(const std::string& text) const;
  void clear();

private:
  mutable std::mutex m_lock;
  std::vector<ovix_debug::LogCall> m_calls;
  int m_handle;
};

// Records every trace line while it lives.
class TraceCapture {
public:
  TraceCapture();
  ~TraceCapture();
  std::vector<ovix_debug::TraceCall> calls() const;

private:
  mutable std::mutex m_lock;
  std::vector<ovix_debug::TraceCall> m_calls;
  int m_handle;
};

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return m_path; }
  // Path of `relative` inside the directory (no file is made).
  std::string file(const std::string& relative) const { return m_path + "/" + relative; }
  // Writes `content` to `relative`, creating parent directories.
  std::string write(const std::string& relative, const std::string& content) const;
  std::string mkdir(const std::string& relative) const;

private:
  std::string m_path;
};

// Sets (or with a null value unsets) an environment variable and restores it at the end.
class EnvGuard {
public:
  EnvGuard(const std::string& name, const char* value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

private:
  std::string m_name;
  bool m_had;
  std::string m_old;
};

// A temporary install root: OVIX_ROOT points at it (with the standard directories made) while
// it lives.
class InstallRoot {
public:
  InstallRoot();
  const TempDir& dir() const { return m_dir; }
  // Root text as the platform gives it, with one trailing "/".
  std::string root() const { return m_dir.path() + "/"; }
  std::string write(const std::string& relative, const std::string& content) const {
    return m_dir.write(relative, content);
  }

private:
  TempDir m_dir;
  EnvGuard m_env;
};

std::string readFile(const std::string& path);

// A loopback UDP port free at the moment of the call.
int freeUdpPort();

}  // namespace fmtest
