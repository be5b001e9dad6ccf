// The receive loop: datagrams from the listeners, decoding and the community or user check,
// inform answers, counters, the swap of a prepared reload and a draining stop on SIGTERM. The
// device lookup and the plug-in dispatch are in dispatch.cpp; the start's database reads, the
// reload and the refresh of the devices in reload.cpp.
#include "receiver.h"

#include <ace/DLL.h>
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ne_time.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/result_codes.h"
#include "log_limit.h"
#include "snmp_log.h"
#include "trap_decoder.h"

namespace fmrecv {

namespace {

constexpr int kBatch = 64;             // datagrams per recvmmsg
constexpr std::size_t kMaxDatagram = 65536;
// Slots of a batch stand this far apart: at a power of two their starts, where the traps are,
// would all fall in the same few cache sets and push one another out before they are decoded.
constexpr std::size_t kSlotStride = kMaxDatagram + 256;
// Batches one turn of the loop takes before it looks at signals again: a storm that fills the
// socket faster than it is read must not keep SIGUSR1, SIGHUP or SIGTERM waiting.
constexpr int kBatchesPerTurn = 16;
// After a batch that did not fill: traps keep coming but slower than they are read, so the next
// wake-up waits this long for more of them. One wake-up, one poll and one recvmmsg then serve
// many traps instead of one each; the socket buffer holds what arrives meanwhile.
constexpr auto kGatherPause = std::chrono::microseconds(500);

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
  char text[1024];
  int n = std::snprintf(
      text, sizeof text,
      "fm_trapreceiver counters: received=%llu dispatched=%llu unmatched=%llu invalid=%llu malformed=%llu "
      "dropped=%llu accepted=%llu stored=%llu waiting=%llu spoolfull=%llu spoolerror=%llu deadletter=%llu "
      // devicelookupfailed stays 0 (no device is looked up in the database per trap any more): kept
      // for the scripts that read the line.
      "traps=%llu informs=%llu informsanswered=%llu informretransmitted=%llu v3reports=%llu devicelookupfailed=0",
      static_cast<unsigned long long>(received.load()), static_cast<unsigned long long>(dispatched.load()),
      static_cast<unsigned long long>(unmatched.load()), static_cast<unsigned long long>(invalid.load()),
      static_cast<unsigned long long>(malformed.load()),
      static_cast<unsigned long long>(dropped.load() + overflowed.load()),
      static_cast<unsigned long long>(a.accepted), static_cast<unsigned long long>(a.stored),
      static_cast<unsigned long long>(a.waiting), static_cast<unsigned long long>(a.spoolFull),
      static_cast<unsigned long long>(a.spoolError), static_cast<unsigned long long>(a.deadLetter),
      static_cast<unsigned long long>(traps.load()), static_cast<unsigned long long>(informs.load()),
      static_cast<unsigned long long>(informsanswered.load()),
      static_cast<unsigned long long>(informretransmitted.load()), static_cast<unsigned long long>(v3reports.load()));
  for (int r = 0; r < static_cast<int>(V3Refusal::Count) && n > 0 && n < static_cast<int>(sizeof text); ++r) {
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), " %s=%llu",
                       v3Key(static_cast<V3Refusal>(r)), static_cast<unsigned long long>(v3refused[r].load()));
  }
  return text;
}

Receiver::Receiver(ReceiverSettings settings)
    : m_settings(std::move(settings)),
      m_store([](const std::string& id) { return std::unique_ptr<AlarmDestination>(new DatabaseDestination(id)); }) {
  m_communities = splitList(m_settings.communities);
  VokGetRootPath(m_root);
  m_fileBindAddress = m_settings.bindAddress;
  m_sink.level = m_settings.alarmLogLevel;
  m_store.setWriteTimer([this](double seconds) { m_metrics.observeStoreSeconds(seconds); });
}

MetricsSnapshot Receiver::metricsSnapshot() const {
  MetricsSnapshot s;
  s.trapsReceived = m_counters.received.load(std::memory_order_relaxed);
  s.trapsDispatched = m_counters.dispatched.load(std::memory_order_relaxed);
  s.trapsUnmatched = m_counters.unmatched.load(std::memory_order_relaxed);
  s.trapsMalformed = m_counters.malformed.load(std::memory_order_relaxed);
  s.trapsInvalid = m_counters.invalid.load(std::memory_order_relaxed);
  const AlarmCounts alarms = m_store.counts();
  s.alarmsStored = alarms.stored;
  s.journalWaiting = alarms.waiting;
  s.reloads = m_reloads.load(std::memory_order_relaxed);
  s.trapsDropped = {{"community", m_counters.dropped.load(std::memory_order_relaxed)},
                    {"receive_buffer", m_counters.overflowed.load(std::memory_order_relaxed)}};
  s.alarmsDropped = {{"spool_full", alarms.spoolFull},
                     {"spool_error", alarms.spoolError},
                     {"dead_letter", alarms.deadLetter}};
  s.pluginDispatch = m_pluginCounts.snapshot();
  return s;
}

void Receiver::addReloadStep(std::string name, ReloadStep step) {
  m_reloadSteps.emplace_back(std::move(name), std::move(step));
}

Receiver::~Receiver() {
  stopMaintenance();
  m_metrics.stopListening();
  m_store.stop();
  shutdownPlugins();
  stopWorkers();
  closeListeners(m_listeners);
  for (auto& l : m_workerListeners) closeListeners(l);
  if (m_signalFd >= 0) ::close(m_signalFd);
  if (m_changeFd >= 0) ::close(m_changeFd);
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
  m_spool.setDirectory(m_root + "var/spool/fm_trapreceiver");

  PluginSet::removeStale(m_root);
  auto plugins = std::make_unique<PluginSet>();
  if (!plugins->load(m_root, ++m_pluginCopies, nullptr, why)) {
    why = "the plug-ins cannot be copied for loading: " + why;
    return false;
  }
  m_pluginSet = std::move(plugins);
  ++m_pluginGeneration;
  if (m_pluginSet->registrations == 0) {
    log().RunLog(1, "fm_trapreceiver: no trap plug-in registered anything");
  }
  m_pluginCounts.rebuild(m_pluginSet->dispatch);
  if (DalvTools::ReadErrorcodeFromXml() != ovix_result::kDone) {
    log().RunLog(1, "fm_trapreceiver: the error-code table could not be read");
  }
  DalvTools::LoadRemoteNotifyDll(m_notifyPlugins, m_notify);
  if (m_settings.v1DeviceAddress == "agent" || m_settings.v1DeviceAddress == "source") {
    m_v1DeviceByAgent = m_settings.v1DeviceAddress == "agent";
  } else {
    why = "V1_DEVICE_ADDRESS must be source or agent, not \"" + m_settings.v1DeviceAddress + "\"";
    return false;
  }
  m_minSecurityLevel = securityLevelFromText(m_settings.minSecurityLevel);
  if (m_minSecurityLevel == 0) {
    why = "MIN_SECURITY_LEVEL must be noAuthNoPriv, authNoPriv or authPriv, not \"" + m_settings.minSecurityLevel +
          "\"";
    return false;
  }
  m_workers = m_settings.receiveWorkers;
  if (!startSnmpV3(why)) return false;
  // Devices and the alarm configuration: from the database, or what the spool kept of them.
  if (!loadStartState(why)) return false;
  if (!m_store.start(m_settings, m_root + "var/spool/fm_trapreceiver", why)) return false;
  if (!openSockets(why)) return false;
  if (!m_settings.metricsListen.empty()) {
    if (!m_metrics.listen(m_settings.metricsListen, why)) return false;
    log().RunLog(1, "fm_trapreceiver: metrics on port %d (METRICS_LISTEN=%s)", m_metrics.port(),
                 m_settings.metricsListen.c_str());
    std::printf("fm_trapreceiver: metrics on port %d\n", m_metrics.port());
    std::fflush(stdout);
  }
  return true;
}

bool Receiver::startSnmpV3(std::string& why) {
  std::string conf, root;
  VokGetConfPath(conf);
  VokGetRootPath(root);
  if (!root.empty() && root.back() != '/') root += '/';
  Usm::Config config;
  config.usersFile = conf + "/snmpusers.cfg";
  config.stateDir = root + "var/spool/fm_trapreceiver";
  config.engineId = m_settings.engineId;
  config.minLevel = m_minSecurityLevel;
  if (!m_usm.start(config, why)) return false;
  log().RunLog(1, "fm_trapreceiver: SNMPv3 engine id %s, boots %lu, %zu users, minimum level %s",
               m_usm.engineIdHex().c_str(), m_usm.engineBoots(), m_usm.users(), m_settings.minSecurityLevel.c_str());
  return true;
}

bool Receiver::openSockets(std::string& why) {
  std::vector<ListenAddress> addresses;
  if (!m_settings.listen.empty()) {
    if (!parseListen(m_settings.listen, addresses, why)) return false;
  } else {
    ListenAddress address;
    unsigned char probe[sizeof(in6_addr)];
    address.family = inet_pton(AF_INET, m_settings.bindAddress.c_str(), probe) == 1    ? AF_INET
                  : inet_pton(AF_INET6, m_settings.bindAddress.c_str(), probe) == 1 ? AF_INET6
                                                                                     : 0;
    if (address.family == 0) {
      why = "BIND_ADDRESS is no IP address: " + m_settings.bindAddress;
      return false;
    }
    address.host = m_settings.bindAddress;
    addresses.push_back(address);
  }
  bool needPort = false;
  for (const ListenAddress& address : addresses) needPort = needPort || address.port < 0;
  if (needPort && m_settings.port == 0 && !trapPortFromVok(m_settings.port, why)) return false;
  if (!openListeners(addresses, m_settings.port, m_settings.receiveBufferBytes, m_listeners, why, m_workers > 1)) {
    return false;
  }
  // The other workers' sockets bind where the first ones did (the port chosen for port 0 too).
  std::vector<ListenAddress> bound;
  for (const Listener& l : m_listeners) {
    bound.push_back(l.address);
    bound.back().port = l.boundPort;
  }
  m_workerListeners.resize(static_cast<std::size_t>(m_workers - 1));
  for (auto& copies : m_workerListeners) {
    if (!openListeners(bound, m_settings.port, m_settings.receiveBufferBytes, copies, why, true)) return false;
  }
  for (const Listener& l : m_listeners) {
    int actual = 0;
    socklen_t actualLen = sizeof actual;
    ::getsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &actual, &actualLen);
    ListenAddress where = l.address;
    where.port = l.boundPort;
    log().RunLog(1, "fm_trapreceiver: listening on %s, receive buffer %d bytes, %zu plug-ins, %d workers",
                 where.text().c_str(), actual, m_pluginSet->plugins.size(), m_workers);
  }
  return true;
}

void Receiver::noteMalformed(const std::string& sourceIp, std::size_t length, const std::string& why) {
  ++m_counters.malformed;
  if (logLimit().admit(LogReason::Malformed)) {
    log().RunLog(3, "fm_trapreceiver: malformed datagram from %s (%zu bytes): %s", sourceIp.c_str(), length,
                 why.c_str());
  }
}

void Receiver::refuseV3(V3Refusal reason, const std::string& sourceIp, const std::string& user) {
  const int r = static_cast<int>(reason);
  const std::uint64_t n = (++m_counters.v3refused[r]).load();
  if (logLimit().admit(LogReason::RefusedV3)) {
    log().RunLog(2, "fm_trapreceiver: SNMPv3 message from %s (user \"%s\") refused: %s (%llu so far)",
                 sourceIp.c_str(), user.c_str(), v3Text(reason), static_cast<unsigned long long>(n));
  }
}

void Receiver::queueAnswer(const ReplyTo* to, const std::vector<unsigned char>& bytes, const std::string& key,
                           bool needsDurable) {
  if (to == nullptr || to->fd < 0 || to->address == nullptr || bytes.empty()) return;
  Answer a;
  a.fd = to->fd;
  std::memcpy(&a.to, to->address, to->length);
  a.toLength = to->length;
  a.bytes = bytes;
  a.key = key;
  a.needsDurable = needsDurable;
  m_answers.push_back(std::move(a));
}

void Receiver::sendAnswers() {
  // Taken out of the shared queue, so that waiting for durability holds up no other worker.
  static thread_local std::vector<Answer> answers;
  {
    std::unique_lock<std::mutex> g = sharedLock();
    if (m_answers.empty()) return;
    answers.swap(m_answers);
  }
  bool waiting = false;
  for (const Answer& a : answers) waiting = waiting || a.needsDurable;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!waiting) break;
      if (!makeDurable()) {
        // Unanswered, their informs stay in the window unanswered: the sender's retransmission
        // waits for durability again instead of being dispatched twice.
        log().RunLog(1, "fm_trapreceiver: alarms not durable: informs left unanswered for their retransmission");
        break;
      }
    }
    for (const Answer& a : answers) {
      if (a.needsDurable != (pass == 1)) continue;
      if (::sendto(a.fd, a.bytes.data(), a.bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a.to),
                   a.toLength) == static_cast<ssize_t>(a.bytes.size())) {
        if (!a.key.empty()) {  // a report answers no inform
          ++m_counters.informsanswered;
          std::unique_lock<std::mutex> g = sharedLock();
          m_informs.markAnswered(a.key);
        }
      }
    }
  }
  answers.clear();
}

std::unique_lock<std::mutex> Receiver::sharedLock() {
  return m_workers > 1 ? std::unique_lock<std::mutex>(m_shared) : std::unique_lock<std::mutex>();
}

void Receiver::handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp,
                              const ReplyTo* replyTo) {
  ++m_counters.received;
  // Reused from datagram to datagram: decoding then refills buffers instead of allocating them.
  static thread_local Trap trap;
  static thread_local std::string why;
  static thread_local std::vector<unsigned char> reply;
  if (snmpVersion(data, length) == 3) {
    std::unique_lock<std::mutex> g = sharedLock();
    V3Refusal reason = V3Refusal::Count;
    switch (m_usm.process(data, length, sourceIp, trap, reply, reason, why)) {
      case Usm::Accepted:
        break;
      case Usm::Report:
        ++m_counters.v3reports;
        queueAnswer(replyTo, reply, std::string(), false);
        return;
      case Usm::Refused:
        refuseV3(reason, sourceIp, trap.securityName);
        if (!reply.empty()) {
          ++m_counters.v3reports;
          queueAnswer(replyTo, reply, std::string(), false);
        }
        return;
      case Usm::Malformed:
        noteMalformed(sourceIp, length, why);
        return;
    }
  } else {
    if (!decodeTrap(data, length, sourceIp, trap, why)) {
      noteMalformed(sourceIp, length, why);
      return;
    }
    bool accepted = false;
    for (const std::string& c : m_communities) accepted = accepted || c == trap.community;
    if (!accepted) {
      ++m_counters.dropped;
      if (logLimit().admit(LogReason::UnknownCommunity)) {
        log().RunLog(3, "fm_trapreceiver: %s from %s with an unknown community dropped",
                     trap.pduKind == Trap::Inform ? "inform" : "trap", sourceIp.c_str());
      }
      return;
    }
    if (trap.pduKind == Trap::Inform && !buildV2cInformResponse(data, length, reply)) {
      noteMalformed(sourceIp, length, "SNMPv2c inform that cannot be answered");
      return;
    }
  }
  if (trap.pduKind != Trap::Inform) {
    ++m_counters.traps;
    dispatch(trap);
    return;
  }
  const std::string key = InformWindow::key(sourceIp, trap.requestId, trap.contextEngineId, trap.securityName);
  {
    std::unique_lock<std::mutex> g = sharedLock();
    bool answered = false;
    if (m_informs.note(key, InformWindow::Clock::now(), answered) == InformWindow::Retransmission) {
      ++m_counters.informretransmitted;
      queueAnswer(replyTo, reply, key, !answered);
      return;
    }
  }
  ++m_counters.informs;
  const std::uint64_t before = LoggedSink::emittedHere();
  dispatch(trap);
  std::unique_lock<std::mutex> g = sharedLock();
  queueAnswer(replyTo, reply, key, LoggedSink::emittedHere() != before);
}

void Receiver::applySettings(ReceiverSettings fresh, const std::string& fileBindAddress) {
  // The socket stays as it is: another address takes a restart.
  if (fileBindAddress != m_fileBindAddress) {
    log().RunLog(1, "fm_trapreceiver: reload: BIND_ADDRESS=%s takes effect at the next start", fileBindAddress.c_str());
  }
  m_fileBindAddress = fileBindAddress;
  fresh.bindAddress = m_settings.bindAddress;
  fresh.port = m_settings.port;
  fresh.receiveWorkers = m_settings.receiveWorkers;  // the workers' sockets stay as they are
  if (fresh.receiveBufferBytes != m_settings.receiveBufferBytes) {
    const int size = fresh.receiveBufferBytes;
    for (const Listener& l : m_listeners) {
      if (::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
        ::setsockopt(l.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      }
    }
  }
  m_settings = std::move(fresh);
  m_communities = splitList(m_settings.communities);
  m_sink.level = m_settings.alarmLogLevel;
  logLimit().setPerWindow(static_cast<unsigned>(m_settings.logLinesPerSecond));
}

bool Receiver::reloadUsers(std::string& why) {
  if (!m_usm.reloadUsers(why)) return false;
  log().RunLog(1, "fm_trapreceiver: %zu SNMPv3 users", m_usm.users());
  return true;
}

bool Receiver::makeDurable() { return m_store.makeDurable(); }

void Receiver::printCounters() {
  const std::string line = m_counters.line(m_store);
  log().RunLog(1, "%s", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Receiver::drainSocket(Listener& listener, bool untilEmpty) {
  // Kept between calls with the headers it last prepared: the kernel writes back only the
  // headers it filled (at most n + 1), so only those are prepared again, not the whole batch.
  struct Batch {
    std::vector<unsigned char> buffers = std::vector<unsigned char>(static_cast<std::size_t>(kBatch) * kSlotStride);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage from[kBatch];
    int dirty = kBatch;  // headers 0..dirty-1 need preparing
  };
  static thread_local Batch batch;
  mmsghdr* const msgs = batch.msgs;
  iovec* const iovs = batch.iovs;
  sockaddr_storage* const from = batch.from;
  // What the full receive buffer dropped since the last look: once per call, not a control
  // message with every datagram.
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t memoryLength = sizeof memory;
  if (::getsockopt(listener.fd, SOL_SOCKET, SO_MEMINFO, memory, &memoryLength) == 0 &&
      memoryLength > SK_MEMINFO_DROPS * sizeof memory[0]) {
    const std::uint32_t drops = memory[SK_MEMINFO_DROPS];
    if (drops > listener.kernelDrops) m_counters.overflowed += drops - listener.kernelDrops;
    listener.kernelDrops = drops;
  }
  int received = 0;
  for (int turn = 1;; ++turn) {
    for (int i = 0; i < batch.dirty; ++i) {
      iovs[i].iov_base = batch.buffers.data() + static_cast<std::size_t>(i) * kSlotStride;
      iovs[i].iov_len = kMaxDatagram;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(listener.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    batch.dirty = n <= 0 ? 1 : (n < kBatch ? n + 1 : kBatch);
    if (n <= 0) return received;
    received += n;
    {
      // The batch's alarms go to the journal together, its run-log lines to the file together.
      AlarmStore::Batch staged(m_store);
      ovix_debug::LineBatch lines;
      for (int i = 0; i < n; ++i) {
        char text[INET6_ADDRSTRLEN];
        addressText(from[i], text, sizeof text);
        static thread_local std::string ip;  // an IPv6 text would not fit a small string
        ip.assign(text);
        const std::size_t len = msgs[i].msg_len;
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          ++m_counters.received;
          ++m_counters.malformed;
          continue;
        }
        const ReplyTo to{listener.fd, &from[i], msgs[i].msg_hdr.msg_namelen};
        handleDatagram(static_cast<const unsigned char*>(iovs[i].iov_base), len, ip, &to);
      }
    }
    // Once per batch: one makeDurable() for all the informs it answers.
    sendAnswers();
    if (!untilEmpty && (n < kBatch || turn >= kBatchesPerTurn)) return received;
  }
}

void Receiver::drainAll() {
  for (Listener& l : m_listeners) drainSocket(l, true);
  for (auto& copies : m_workerListeners) {
    for (Listener& l : copies) drainSocket(l, true);
  }
}

void Receiver::workerLoop(std::vector<Listener>& listeners) {
  std::vector<pollfd> fds;
  for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
  while (!m_stopWorkers) {
    const int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) {
      // What waits in these sockets is still read by the final drain at stop.
      log().RunLog(1, "fm_trapreceiver: receive worker stopped: poll: %s", std::strerror(errno));
      return;
    }
    if (ready <= 0) continue;
    // A reload waiting for the tables gets them before this worker's next batch.
    while (m_pauseWanted && !m_stopWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int got = 0;
    {
      std::shared_lock<std::shared_mutex> q(m_quiesce);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) got += drainSocket(listeners[i], false);
      }
    }
    if (got > 0 && got < kBatch) std::this_thread::sleep_for(kGatherPause);
  }
}

void Receiver::startWorkers() {
  m_stopWorkers = false;
  for (auto& copies : m_workerListeners) {
    const std::size_t n = m_workerThreads.size() + 1;
    m_workerThreads.emplace_back([this, &copies] { workerLoop(copies); });
    const std::string name = "fm_recv_w" + std::to_string(n);
    pthread_setname_np(m_workerThreads.back().native_handle(), name.c_str());
  }
}

void Receiver::stopWorkers() {
  m_stopWorkers = true;
  for (std::thread& t : m_workerThreads) t.join();
  m_workerThreads.clear();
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
  std::string where;
  for (const Listener& l : m_listeners) {
    ListenAddress bound = l.address;
    bound.port = l.boundPort;
    where += (where.empty() ? "" : ", ") + bound.text();
  }
  std::printf("fm_trapreceiver: listening on %s\n", where.c_str());
  std::fflush(stdout);
  m_changeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_changeFd < 0) {
    std::fprintf(stderr, "fm_trapreceiver: eventfd: %s\n", std::strerror(errno));
    return 1;
  }
  startWorkers();
  startMaintenance();
  std::vector<pollfd> fds;
  for (const Listener& l : m_listeners) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({m_signalFd, POLLIN, 0});
  fds.push_back({m_changeFd, POLLIN, 0});
  const std::size_t signals = fds.size() - 2;
  const std::size_t changes = fds.size() - 1;
  m_service.ready();
  auto nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
  bool stopping = false;
  while (!stopping) {
    const int ready = ::poll(fds.data(), fds.size(), m_service.pollTimeoutMs(200));
    if (ready < 0 && errno != EINTR) break;
    if (fds[signals].revents & POLLIN) {
      signalfd_siginfo info{};
      while (::read(m_signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo == SIGHUP) {
          // Prepared on the maintenance thread while this loop goes on receiving; swapped in
          // below once it is ready.
          m_service.reloading();
          requestReload();
        } else if (info.ssi_signo == SIGUSR1) {
          // At once: what the database has not written yet shows as waiting, not as a delay.
          printCounters();
        } else {
          stopping = true;
        }
      }
    }
    if (fds[changes].revents & POLLIN) {
      std::uint64_t posted = 0;
      while (::read(m_changeFd, &posted, sizeof posted) == static_cast<ssize_t>(sizeof posted)) {
      }
      applyPosted();
    }
    int got = 0;
    for (std::size_t i = 0; i < signals; ++i) {
      if (fds[i].revents & POLLIN) got += drainSocket(m_listeners[i], false);
    }
    m_service.tick();
    logLimit().report();
    if (m_settings.statsIntervalSeconds > 0 && std::chrono::steady_clock::now() >= nextStats) {
      printCounters();
      nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
    }
    if (got > 0 && got < kBatch) std::this_thread::sleep_for(kGatherPause);
  }
  m_service.stopping();
  stopMaintenance(false);  // joined below: a wait for the database there runs beside the drain
  stopWorkers();
  drainAll();
  logLimit().report(LogLimit::Clock::now(), true);
  const std::uint64_t left = m_store.stop();
  printCounters();
  if (left > 0) {
    const char* where = m_settings.journal == "off" ? "not stored (JOURNAL=off)" : "kept in the journal for the next start";
    log().RunLog(1, "fm_trapreceiver: stopped with %llu alarms %s", static_cast<unsigned long long>(left), where);
    std::printf("fm_trapreceiver: stopped with %llu alarms %s\n", static_cast<unsigned long long>(left), where);
  }
  stopMaintenance();
  shutdownPlugins();
  return 0;
}

}  // namespace fmrecv
