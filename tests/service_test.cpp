// The receiver's notifications to the service manager, read from a socket of the test's own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service.h"

namespace {

// A datagram socket standing in for the service manager, named by NOTIFY_SOCKET while it lives.
class ManagerSocket {
public:
  ManagerSocket() {
    char dir[] = "/tmp/fm-notify-test.XXXXXX";
    m_dir = ::mkdtemp(dir);
    m_path = m_dir + "/notify";
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    m_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", m_path.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
    ::unsetenv("WATCHDOG_PID");
    ::close(m_fd);
    ::unlink(m_path.c_str());
    ::rmdir(m_dir.c_str());
  }
  // Every message that has arrived so far.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buf[512];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
      if (n < 0) return out;
      out.emplace_back(buf, static_cast<std::size_t>(n));
    }
  }

private:
  std::string m_dir, m_path;
  int m_fd = -1;
};

TEST(ServiceNotifier, SendsEachStateInItsExactForm) {
  ManagerSocket manager;
  fmrecv::ServiceNotifier service;
  EXPECT_FALSE(service.watchdogEnabled());
  service.ready();
  service.reloading();
  service.reloaded();
  service.stopping();
  service.tick();  // no watchdog asked for: no ping
  const std::vector<std::string> got = manager.take();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "READY=1\nSTATUS=receiving traps");
  EXPECT_EQ(got[1].rfind("RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=", 0), 0u) << got[1];
  const std::string usec = got[1].substr(got[1].rfind('=') + 1);
  EXPECT_GT(std::stoull(usec), 0u) << got[1];
  EXPECT_EQ(got[2], "READY=1\nSTATUS=receiving traps");
  EXPECT_EQ(got[3], "STOPPING=1\nSTATUS=stopping: draining received traps");
}

TEST(ServiceNotifier, PingsAtMostOncePerHalfInterval) {
  ManagerSocket manager;
  ::setenv("WATCHDOG_USEC", "60000000", 1);  // a minute: the second half-interval is far away
  fmrecv::ServiceNotifier service;
  ASSERT_TRUE(service.watchdogEnabled());
  service.ready();  // readiness comes with the first ping
  service.tick();
  service.tick();
  EXPECT_EQ(manager.take(), (std::vector<std::string>{"READY=1\nSTATUS=receiving traps", "WATCHDOG=1"}));
}

TEST(ServiceNotifier, WatchdogOnlyForTheProcessItNames) {
  const struct {
    const char* name;
    const char* usec;
    std::string pid;
    bool enabled;
  } kCases[] = {
      {"this process", "1000000", std::to_string(::getpid()), true},
      {"no pid given", "1000000", "", true},
      {"another process", "1000000", "1", false},
      {"zero interval", "0", "", false},
      {"not a number", "soon", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ManagerSocket manager;
    ::setenv("WATCHDOG_USEC", c.usec, 1);
    if (!c.pid.empty()) ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    fmrecv::ServiceNotifier service;
    EXPECT_EQ(service.watchdogEnabled(), c.enabled);
    service.tick();
    EXPECT_EQ(manager.take().size(), c.enabled ? 1u : 0u);
  }
}

TEST(ServiceNotifier, PollTimeoutKeepsThePingsOnTime) {
  const struct {
    const char* usec;  // nullptr: no watchdog
    int idleMs;
    int want;
  } kCases[] = {
      {nullptr, 200, 200},
      {"30000000", 200, 200},  // a ping every 15 s: the idle wait is short enough
      {"400000", 200, 100},    // a quarter of the interval
      {"3999", 200, 1},        // never 0, which would make the loop spin
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.usec != nullptr ? c.usec : "none");
    ManagerSocket manager;
    if (c.usec != nullptr) ::setenv("WATCHDOG_USEC", c.usec, 1);
    fmrecv::ServiceNotifier service;
    EXPECT_EQ(service.pollTimeoutMs(c.idleMs), c.want);
  }
}

}  // namespace
