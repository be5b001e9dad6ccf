/*
 * Gives tests scoped control over process-wide state: observers on the log and trace output,
 * environment variables and directories on disk. Each guard takes effect in its constructor and
 * undoes it in its destructor, so a test's changes end with its scope. The captures append under a
 * mutex and hand out copies, and the log filters work on such a copy. The install root combines a
 * temporary directory with an environment guard.
 */
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fmtest {

LogCapture::LogCapture() {
  m_handle = ovix_debug::addObserver([this](const ovix_debug::LogCall& call) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(call);
  });
}
LogCapture::~LogCapture() { ovix_debug::removeObserver(m_handle); }

std::vector<ovix_debug::LogCall> LogCapture::calls() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_calls;
}

std::vector<std::string> LogCapture::texts(char level) const {
  std::vector<std::string> out;
  // The loop walks the copy that calls() returns, so the lock is not held while texts are compared
  // and calls logged meanwhile do not disturb it.
  for (const auto& c : calls()) {
    if (level == 0 || c.level == level) out.push_back(c.text);
  }
  return out;
}

std::vector<std::string> LogCapture::textsOf(const exam::CDebugKit* kit) const {
  std::vector<std::string> out;
  for (const auto& c : calls()) {
    if (c.kit == kit) out.push_back(c.text);
  }
  return out;
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& c : calls()) {
    if (c.text == text) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> g(m_lock);
  m_calls.clear();
}

TraceCapture::TraceCapture() {
  m_handle = ovix_debug::addTraceObserver([this](const ovix_debug::TraceCall& call) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(call);
  });
}
TraceCapture::~TraceCapture() { ovix_debug::removeTraceObserver(m_handle); }
std::vector<ovix_debug::TraceCall> TraceCapture::calls() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_calls;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/fmtest.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated buffer,
  // from which the final path is then read.
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = buf.data();
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing when an entry cannot be read or
  // removed.
  std::error_code ec;
  // Give back write rights first, so read-only test directories are removed too.
  for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Runs before the iterator steps into the directory, so one without read rights can still be
    // entered. Links are skipped because chmod would follow them and change a target outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(m_path, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p.string();
}

std::string TempDir::mkdir(const std::string& relative) const {
  const std::filesystem::path p = std::filesystem::path(m_path) / relative;
  std::filesystem::create_directories(p);
  return p.string();
}

EnvGuard::EnvGuard(const std::string& name, const char* value) : m_name(name) {
  const char* old = std::getenv(name.c_str());
  // Tells a variable that was unset from one that was set to an empty text, so the destructor
  // restores the right one of the two.
  m_had = old != nullptr;
  // Copied before the change below, since setenv and unsetenv may invalidate the pointer getenv
  // returned.
  if (m_had) m_old = old;
  if (value != nullptr) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

EnvGuard::~EnvGuard() {
  if (m_had) {
    ::setenv(m_name.c_str(), m_old.c_str(), 1);
  } else {
    ::unsetenv(m_name.c_str());
  }
}

// m_dir is declared before m_env, so the path exists when OVIX_ROOT is set, and on destruction the
// variable is restored before the directory goes.
InstallRoot::InstallRoot() : m_dir(), m_env("OVIX_ROOT", m_dir.path().c_str()) {
  for (const char* d : {"etc/conf", "etc/res", "var/logs/mrblog", "var/db", "common/trapreceiver/plugins/trapdll",
                        "common/trapreceiver/plugins/mmldll", "common/alarm/plugins/fm/remotenotifydll"}) {
    m_dir.mkdir(d);
  }
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int freeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // The port was left 0 for bind, so the kernel picked one; getsockname writes it into addr in
  // network byte order.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace fmtest
