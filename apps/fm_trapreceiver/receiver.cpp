// The receive loop: datagrams from the socket, decoding, device lookup, plug-in dispatch,
// counters, reload on SIGHUP and a draining stop on SIGTERM.
#include "receiver.h"

#include <ace/DLL.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "fm_trapfaultapi/platform/commdb.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "log_limit.h"
#include "snmp_log.h"
#include "trap_decoder.h"

namespace fmrecv {

namespace {

constexpr unsigned int kNoDeviceType = 0xFFFFFFFFu;
constexpr int kBatch = 64;             // datagrams per recvmmsg
constexpr std::size_t kMaxDatagram = 65536;

exam::CDebugKit& log() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ',')) {
    const std::size_t b = item.find_first_not_of(' ');
    if (b == std::string::npos) continue;
    out.push_back(item.substr(b, item.find_last_not_of(' ') - b + 1));
  }
  return out;
}

// Delivered alarms go to the database of fmdb.cfg.
class DatabaseDestination : public AlarmDestination {
public:
  explicit DatabaseDestination(const std::string& receiverId) : m_writer(receiverId) {}
  bool open(std::string& why) override { return m_writer.open(why); }
  AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) override { return m_writer.write(batch); }
  void interrupt() override { m_writer.interrupt(); }

private:
  AlarmWriter m_writer;
};

void destroyPlugins(std::list<ACE_DLL*>& plugins) {
  for (ACE_DLL* p : plugins) delete p;
  plugins.clear();
}

}  // namespace

std::string Counters::line(const AlarmStore& store) const {
  const AlarmCounts a = store.counts();
  char text[512];
  std::snprintf(text, sizeof text,
                "fm_trapreceiver counters: received=%llu dispatched=%llu unmatched=%llu invalid=%llu malformed=%llu "
                "dropped=%llu accepted=%llu stored=%llu waiting=%llu spoolfull=%llu spoolerror=%llu deadletter=%llu",
                static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(dispatched.load()),
                static_cast<unsigned long long>(unmatched.load()), static_cast<unsigned long long>(invalid.load()),
                static_cast<unsigned long long>(malformed.load()), static_cast<unsigned long long>(dropped.load()),
                static_cast<unsigned long long>(a.accepted), static_cast<unsigned long long>(a.stored),
                static_cast<unsigned long long>(a.waiting), static_cast<unsigned long long>(a.spoolFull),
                static_cast<unsigned long long>(a.spoolError), static_cast<unsigned long long>(a.deadLetter));
  return text;
}

Receiver::Receiver(ReceiverSettings settings)
    : m_settings(std::move(settings)),
      m_store([](const std::string& id) { return std::unique_ptr<AlarmDestination>(new DatabaseDestination(id)); }) {
  m_communities = splitList(m_settings.communities);
  VokGetRootPath(m_root);
  m_fileBindAddress = m_settings.bindAddress;
  m_sink.level = m_settings.alarmLogLevel;
}

void Receiver::LoggedSink::emit(const StoredAlarm& alarm) {
  const int l = level.load(std::memory_order_relaxed);
  if (l > 0) {
    log().RunLog(static_cast<char>(l), "fm_trapreceiver alarm: device %u type %u alarm %u level %d FDN %s from %s",
                 alarm.devId, alarm.devType, alarm.alarmId, alarm.level, alarm.fdn.c_str(), alarm.sourceIp.c_str());
  }
  m_next.emit(alarm);
}

void Receiver::addReloadStep(std::string name, ReloadStep step) {
  m_reloadSteps.emplace_back(std::move(name), std::move(step));
}

Receiver::~Receiver() {
  m_store.stop();
  shutdownPlugins();
  if (m_fd >= 0) ::close(m_fd);
  if (m_signalFd >= 0) ::close(m_signalFd);
}

void Receiver::shutdownPlugins() {
  // The maps point into the plug-in libraries: clear them before the objects unload them.
  m_pluginSet = std::make_unique<PluginSet>();
  m_notify.clear();
  destroyPlugins(m_notifyPlugins);
}

bool Receiver::start(std::string& why) {
  if (m_root.empty()) {
    why = "OVIX_ROOT is not set";
    return false;
  }
  routeNetSnmpLog();
  logLimit().setPerWindow(static_cast<unsigned>(m_settings.logLinesPerSecond));
  if (m_settings.port == 0 && !trapPortFromVok(m_settings.port, why)) return false;
  // The database layer says why it could not open in a run-log line of its own: that line
  // becomes the reason given.
  std::string dbReason;
  const int watch = ovix_debug::addObserver([&dbReason](const ovix_debug::LogCall& call) {
    static const std::string kInit = "CDBMaintain::Init, ";
    if (call.level == 1 && call.text.compare(0, kInit.size(), kInit) == 0) dbReason = call.text.substr(kInit.size());
  });
  struct Unwatch {
    int handle;
    ~Unwatch() { ovix_debug::removeObserver(handle); }
  } unwatch{watch};
  PluginSet::removeStale(m_root);
  auto plugins = std::make_unique<PluginSet>();
  if (!plugins->load(m_root, ++m_pluginGeneration, nullptr, why)) {
    why = "the plug-ins cannot be copied for loading: " + why;
    return false;
  }
  m_pluginSet = std::move(plugins);
  if (m_pluginSet->registrations == 0) {
    log().RunLog(1, "fm_trapreceiver: no trap plug-in registered anything");
  }
  if (!DalvDBTools::GetAlarmStaticCfg(m_alarmConfig)) {
    log().RunLog(1, "fm_trapreceiver: the alarm configuration could not be read completely");
  }
  if (DalvTools::ReadErrorcodeFromXml() != 33000) {
    log().RunLog(1, "fm_trapreceiver: the error-code table could not be read");
  }
  DalvTools::LoadRemoteNotifyDll(m_notifyPlugins, m_notify);
  // Devices and the alarm configuration come from the database: without it no trap could be
  // dispatched, so a database that cannot be opened at start stops the start.
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  if (db->GetDBPool() == nullptr && db->Init(5) != Ovixfmdb::FMDB_SUCCESS) {
    why = "cannot open the alarm database of " + Ovixfmdb::DBSettings::configFile() + ": " +
          (dbReason.empty() ? std::string("see the run log") : dbReason);
    return false;
  }
  if (!m_store.start(m_settings, m_root + "var/spool/fm_trapreceiver", why)) return false;
  return openSocket(why);
}

bool Receiver::openSocket(std::string& why) {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (inet_pton(AF_INET, m_settings.bindAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(m_settings.port));
    addrLen = sizeof *v4;
  } else if (inet_pton(AF_INET6, m_settings.bindAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(m_settings.port));
    addrLen = sizeof *v6;
  } else {
    why = "BIND_ADDRESS is no IP address: " + m_settings.bindAddress;
    return false;
  }
  m_fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  const int size = m_settings.receiveBufferBytes;
  // SO_RCVBUFFORCE lets root pass net.core.rmem_max; others get what SO_RCVBUF allows.
  if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  const int on = 1;
  ::setsockopt(m_fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
  if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
    why = "cannot listen on BIND_ADDRESS=" + m_settings.bindAddress + " port " + std::to_string(m_settings.port) +
          ": " + std::strerror(errno);
    return false;
  }
  sockaddr_storage bound{};
  socklen_t boundLen = sizeof bound;
  ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  m_boundPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  int actual = 0;
  socklen_t actualLen = sizeof actual;
  ::getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &actual, &actualLen);
  log().RunLog(1, "fm_trapreceiver: listening on %s:%d, receive buffer %d bytes, %zu plug-ins",
               m_settings.bindAddress.c_str(), m_boundPort, actual, m_pluginSet->plugins.size());
  return true;
}

const DeviceInfo& Receiver::device(const std::string& sourceIp) {
  auto it = m_devices.find(sourceIp);
  if (it != m_devices.end()) return it->second;
  DeviceInfo info;
  CVokCommDBEngine* engine = CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName());
  if (engine->AdpIP2DevID(sourceIp, info.devId, info.devType) == 0) {
    info.known = true;
    engine->AdpDevID2FDN(info.devId, info.neFdn);
  } else {
    info = DeviceInfo();
  }
  return m_devices.emplace(sourceIp, std::move(info)).first->second;
}

void Receiver::handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp) {
  ++m_counters.received;
  // Reused from datagram to datagram: decoding then refills buffers instead of allocating them.
  static thread_local Trap trap;
  static thread_local std::string why;
  if (!decodeTrap(data, length, sourceIp, trap, why)) {
    ++m_counters.malformed;
    if (logLimit().admit(LogReason::Malformed)) {
      log().RunLog(3, "fm_trapreceiver: malformed datagram from %s (%zu bytes): %s", sourceIp.c_str(), length,
                   why.c_str());
    }
    return;
  }
  bool accepted = false;
  for (const std::string& c : m_communities) accepted = accepted || c == trap.community;
  if (!accepted) {
    ++m_counters.dropped;
    if (logLimit().admit(LogReason::UnknownCommunity)) {
      log().RunLog(3, "fm_trapreceiver: trap from %s with an unknown community dropped", sourceIp.c_str());
    }
    return;
  }
  const DeviceInfo& dev = device(sourceIp);
  static thread_local TrapContext ctx;  // reused for its neFdn buffer
  ctx.trap = &trap;
  ctx.devId = dev.devId;
  ctx.devType = dev.known ? dev.devType : kNoDeviceType;
  ctx.neFdn.assign(dev.neFdn);
  ctx.alarmConfig = &m_alarmConfig;
  ctx.sink = &m_sink;

  const DevTrapProcMap& dispatch = m_pluginSet->dispatch;
  const std::list<strDllProcInfo>* byType = nullptr;
  const std::list<strDllProcInfo>* byKey = nullptr;
  if (dev.known) {
    auto t = dispatch.find(dev.devType);
    if (t != dispatch.end()) {
      auto k = t->second.find("_-_-_");
      if (k != t->second.end()) byType = &k->second;
    }
  }
  auto any = dispatch.find(kNoDeviceType);
  if (any != dispatch.end()) {
    auto k = any->second.find(trap.key);
    if (k != any->second.end()) byKey = &k->second;
  }
  if (byType == nullptr && byKey == nullptr) {
    ++m_counters.unmatched;
    if (logLimit().admit(LogReason::NoPlugin)) {
      log().RunLog(3, "fm_trapreceiver: no plug-in for trap %s from %s (device type %u)", trap.key.c_str(),
                   sourceIp.c_str(), ctx.devType);
    }
    return;
  }
  ++m_counters.dispatched;
  bool invalid = false;
  for (const auto* regs : {byType, byKey}) {
    if (regs == nullptr) continue;
    for (const strDllProcInfo& reg : *regs) {
      auto fn = reinterpret_cast<TrapProcFunc>(reg.procFunc);
      if (fn(ctx) == kTrapInvalid) invalid = true;
    }
  }
  if (invalid) ++m_counters.invalid;
}

void Receiver::reloadSettings() {
  const std::string file = settingsFile();
  ReceiverSettings fresh;
  SettingsReport report;
  loadSettingsFile(file, fresh, report);
  for (const std::string& w : report.warnings) log().RunLog(1, "fm_trapreceiver: %s", w.c_str());
  if (!report.ok()) {
    for (const std::string& e : report.errors) log().RunLog(1, "fm_trapreceiver: %s", e.c_str());
    log().RunLog(1, "fm_trapreceiver: reload: %s has errors, the settings are kept as they were", file.c_str());
    return;
  }
  // The socket stays as it is: another address takes a restart.
  if (fresh.bindAddress != m_fileBindAddress) {
    log().RunLog(1, "fm_trapreceiver: reload: BIND_ADDRESS=%s takes effect at the next start", fresh.bindAddress.c_str());
  }
  m_fileBindAddress = fresh.bindAddress;
  fresh.bindAddress = m_settings.bindAddress;
  fresh.port = m_settings.port;
  if (fresh.receiveBufferBytes != m_settings.receiveBufferBytes && m_fd >= 0) {
    const int size = fresh.receiveBufferBytes;
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
  }
  m_settings = std::move(fresh);
  m_communities = splitList(m_settings.communities);
  m_sink.level = m_settings.alarmLogLevel;
  logLimit().setPerWindow(static_cast<unsigned>(m_settings.logLinesPerSecond));
}

void Receiver::reload() {
  // Datagrams that arrive meanwhile wait in the socket's buffer: none is lost, none is
  // dispatched twice, and the swap happens between two datagrams.
  std::string why;
  if (!ovix_debug::reopenLogFile(why)) {
    log().RunLog(1, "fm_trapreceiver: reload: the run log cannot be reopened, still writing the old file: %s", why.c_str());
  }
  reloadSettings();

  AlarmConfigMap config;
  if (DalvDBTools::GetAlarmStaticCfg(config)) {
    m_alarmConfig.swap(config);
  } else {
    log().RunLog(1, "fm_trapreceiver: reload: the alarm configuration could not be read, the old one is kept");
  }

  auto plugins = std::make_unique<PluginSet>();
  bool loaded = plugins->load(m_root, ++m_pluginGeneration, &m_settings.reloadScript, why);
  // A running plug-in whose file does not open now is most likely being written: its traps
  // would go unmatched, so the running set stays until a reload finds the file whole.
  for (const std::string& source : plugins->failed) {
    for (const std::string& running : m_pluginSet->opened) {
      if (loaded && source == running) {
        loaded = false;
        why = source + " does not open, the running copy of it is kept";
      }
    }
  }
  if (loaded) {
    m_pluginSet.swap(plugins);
  } else {
    log().RunLog(1, "fm_trapreceiver: reload: the plug-ins are kept as they were: %s", why.c_str());
  }
  plugins.reset();  // the set not used: its maps cleared, then its libraries unloaded

  m_devices.clear();
  Ovixfm::KtFMTimeCondMgr::instance()->reload();
  for (auto& step : m_reloadSteps) {
    std::string stepWhy;
    if (!step.second(stepWhy)) log().RunLog(1, "fm_trapreceiver: reload of %s failed: %s", step.first.c_str(), stepWhy.c_str());
  }
  ++m_reloads;
  log().RunLog(1, "fm_trapreceiver: reload done, result %d, %zu trap plug-ins, %d registrations, %zu alarm groups",
               m_pluginSet->reloadResult, m_pluginSet->plugins.size(), m_pluginSet->registrations, m_alarmConfig.size());
}

bool Receiver::makeDurable() { return m_store.makeDurable(); }

void Receiver::printCounters() {
  const std::string line = m_counters.line(m_store);
  log().RunLog(1, "%s", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void Receiver::drainSocket(bool untilEmpty) {
  // Kept between calls with the headers it last prepared: the kernel writes back only the
  // headers it filled (at most n + 1), so only those are prepared again, not the whole batch.
  struct Batch {
    std::vector<unsigned char> buffers = std::vector<unsigned char>(static_cast<std::size_t>(kBatch) * kMaxDatagram);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage from[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
    int dirty = kBatch;  // headers 0..dirty-1 need preparing
  };
  static thread_local Batch batch;
  mmsghdr* const msgs = batch.msgs;
  iovec* const iovs = batch.iovs;
  sockaddr_storage* const from = batch.from;
  for (;;) {
    for (int i = 0; i < batch.dirty; ++i) {
      iovs[i].iov_base = batch.buffers.data() + static_cast<std::size_t>(i) * kMaxDatagram;
      iovs[i].iov_len = kMaxDatagram;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_control = batch.control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof batch.control[i];
    }
    const int n = ::recvmmsg(m_fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    batch.dirty = n <= 0 ? 1 : (n < kBatch ? n + 1 : kBatch);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          uint32_t drops = 0;
          std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
          if (drops > m_kernelDrops) m_counters.dropped += drops - m_kernelDrops;
          m_kernelDrops = drops;
        }
      }
      char ip[INET6_ADDRSTRLEN] = {0};
      if (from[i].ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&from[i])->sin_addr, ip, sizeof ip);
      } else if (from[i].ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&from[i])->sin6_addr, ip, sizeof ip);
      }
      const std::size_t len = msgs[i].msg_len;
      if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
        ++m_counters.received;
        ++m_counters.malformed;
        continue;
      }
      handleDatagram(static_cast<const unsigned char*>(iovs[i].iov_base), len, ip);
    }
    if (!untilEmpty && n < kBatch) return;
  }
}

sigset_t Receiver::blockSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  return mask;
}

int Receiver::run() {
  const sigset_t mask = blockSignals();
  m_signalFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (m_signalFd < 0) {
    std::fprintf(stderr, "fm_trapreceiver: signalfd: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("fm_trapreceiver: listening on %s:%d\n", m_settings.bindAddress.c_str(), m_boundPort);
  std::fflush(stdout);
  m_service.ready();
  auto nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
  bool stopping = false;
  while (!stopping) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_signalFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, m_service.pollTimeoutMs(200));
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          m_service.reloading();
          drainSocket(true);  // what arrived before the signal goes to the old tables
          reload();
          m_service.reloaded();
        } else if (info.ssi_signo == SIGUSR1) {
          printCounters();
        } else {
          stopping = true;
        }
      }
    }
    if (fds[0].revents & POLLIN) drainSocket(false);
    m_service.tick();
    logLimit().report();
    if (m_settings.statsIntervalSeconds > 0 && std::chrono::steady_clock::now() >= nextStats) {
      printCounters();
      nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
    }
  }
  m_service.stopping();
  drainSocket(true);
  logLimit().report(LogLimit::Clock::now(), true);
  const std::uint64_t left = m_store.stop();
  printCounters();
  if (left > 0) {
    const char* where = m_settings.journal == "off" ? "not stored (JOURNAL=off)" : "kept in the journal for the next start";
    log().RunLog(1, "fm_trapreceiver: stopped with %llu alarms %s", static_cast<unsigned long long>(left), where);
    std::printf("fm_trapreceiver: stopped with %llu alarms %s\n", static_cast<unsigned long long>(left), where);
  }
  shutdownPlugins();
  return 0;
}

}  // namespace fmrecv
