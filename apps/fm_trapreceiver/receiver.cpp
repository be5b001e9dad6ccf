// The receiver's wiring: the stages made, started in order and stopped in reverse; the main loop
// of run() (signals, a reload's swap, the counters line, its own worker's sockets) and the
// draining stop on SIGTERM. Each stage's work is in its own file (see receiver.h).
#include "receiver.h"

#include <ace/DLL.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fm_apps/run_log.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/result_codes.h"
#include "log_limit.h"
#include "snmp_log.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

// Delivered alarms go to the database of fmdb.cfg.
class DatabaseDestination : public AlarmDestination {
public:
  explicit DatabaseDestination(const std::string& receiverId) : m_writer(receiverId) {}
  bool open(std::string& why) override { return m_writer.open(why); }
  AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) override { return m_writer.write(batch); }
  void interrupt() override { m_writer.interrupt(); }
  bool highestSequence(std::uint64_t& seq, std::string& why) override { return m_writer.highestSequence(seq, why); }
  bool concurrent() const override { return m_writer.concurrent(); }

private:
  AlarmWriter m_writer;
};

}  // namespace

// The delivery is given a factory rather than a destination, so the DatabaseDestination is made
// only when the delivery calls it with a receiver id.
Receiver::Receiver(ReceiverSettings settings, SettingOverrides overrides)
    : m_settings(std::move(settings)),
      m_overrides(std::move(overrides)),
      m_delivery([](const std::string& id) { return std::unique_ptr<AlarmDestination>(new DatabaseDestination(id)); }) {
  // A constructor has no way to return a failure here, so an empty root is left for start() to
  // refuse.
  VokGetRootPath(m_root);
  takeSettings();
  // The callback reaches into m_metrics, which is declared last and so destroyed first; the
  // destructor has to stop the delivery before the members go.
  m_delivery.setWriteTimer([this](double seconds) { m_metrics.observeStoreSeconds(seconds); });
  // The context of run()'s thread exists from here on; start() adds only those still missing.
  m_contexts.push_back(std::make_unique<WorkerContext>(m_delivery, m_alarmLogLevel));
}

// After a finished run() much of this has already been done, and after a failed start() some of it
// was never begun, so each call here must stand being repeated or finding nothing to stop.
Receiver::~Receiver() {
  stopMaintenance();
  m_metrics.stopListening();
  m_delivery.stop();
  shutdownPlugins();
  stopWorkers();
  closeListeners(m_listeners);
  for (auto& l : m_workerListeners) closeListeners(l);
  if (m_signalFd >= 0) ::close(m_signalFd);
  if (m_changeFd >= 0) ::close(m_changeFd);
}

// The values are loaded one after another without a common lock, so a snapshot taken under load is
// not a single instant: one counter may already include a trap that another does not yet show.
CounterSnapshot Receiver::counterSnapshot() const {
  CounterSnapshot s;
  m_counters.addTo(s);
  m_delivery.addTo(s);
  s[Counter::Reloads] = m_reloads.load(std::memory_order_relaxed);
  s[Counter::ReloadFailures] = m_reloadFailures.load(std::memory_order_relaxed);
  // The flag starts as true, so this reads 1 until a reload has failed.
  s[Counter::LastReloadSuccessful] = m_lastReloadOk.load(std::memory_order_relaxed) ? 1 : 0;
  return s;
}

MetricsSnapshot Receiver::metricsSnapshot() const {
  MetricsSnapshot s;
  s.counters = counterSnapshot();
  s.pluginDispatch = m_pluginCounts.snapshot();
  return s;
}

// The list has no lock of its own: add steps before run() starts, not while a reload may be
// walking it.
void Receiver::addReloadStep(std::string name, ReloadStep step) {
  m_reloadSteps.emplace_back(std::move(name), std::move(step));
}

void Receiver::shutdownPlugins() {
  // The maps point into the plug-in libraries: clear them before the objects unload them.
  m_pluginSet = std::make_unique<PluginSet>();
  m_notify.clear();
  destroyPlugins(m_notifyPlugins);
}

// Each stage is started after those it needs. A false return undoes nothing itself: what was
// already started or opened is left to the destructor.
bool Receiver::start(std::string& why) {
  if (m_root.empty()) {
    why = "OVIX_ROOT is not set";
    return false;
  }
  routeNetSnmpLog();
  logLimit().setPerWindow(static_cast<unsigned>(m_settings.logLinesPerSecond));
  m_spool.setDirectory(m_root + "var/spool/fm_trapreceiver");

  // Comes before load(), which makes this run's own copies under the same root.
  PluginSet::removeStale(m_root);
  auto plugins = std::make_unique<PluginSet>();
  // Loaded into a local set, so a failure leaves the empty m_pluginSet in place. The first set
  // gets number 1.
  if (!plugins->load(m_root, ++m_pluginCopies, nullptr, why)) {
    why = "the plug-ins cannot be copied for loading: " + why;
    return false;
  }
  m_pluginSet = std::move(plugins);
  // Goes from the initial 1 to 2, so the loaded set is told apart from the empty one made with the
  // object.
  ++m_pluginGeneration;
  // Not fatal, and neither is an unreadable error-code table below: the receiver starts with a log
  // line.
  if (m_pluginSet->registrations == 0) {
    runLog().RunLog(1, "fm_trapreceiver: no trap plug-in registered anything");
  }
  m_pluginCounts.rebuild(m_pluginSet->dispatch);
  if (DalvTools::ReadErrorcodeFromXml() != ovix_result::kDone) {
    runLog().RunLog(1, "fm_trapreceiver: the error-code table could not be read");
  }
  DalvTools::LoadRemoteNotifyDll(m_notifyPlugins, m_notify);
  // The values were checked by their keys (checkConfiguration).
  takeSettings();
  m_workers = m_settings.receiveWorkers;
  // With RECEIVE_WORKERS=4, one context exists already and three are added; with 1 the loop does
  // nothing.
  while (m_contexts.size() < static_cast<std::size_t>(m_workers)) {
    m_contexts.push_back(std::make_unique<WorkerContext>(m_delivery, m_alarmLogLevel));
  }
  Usm::Config v3;
  std::string conf;
  VokGetConfPath(conf);
  v3.usersFile = conf + "/snmpusers.cfg";
  v3.stateDir = snmpStateDirectory(m_root);
  v3.engineId = m_settings.engineId;
  v3.minLevel = securityLevelFromText(m_settings.minSecurityLevel);
  if (!m_senders.startV3(v3, m_settings.minSecurityLevel, why)) return false;
  // Devices and the alarm configuration: from the database, or what the spool kept of them.
  if (!loadStartState(why)) return false;
  // The journal asks the database which sequences it holds, unless it just did not answer.
  if (!m_delivery.start(m_settings, m_root + "var/spool/fm_trapreceiver", why, m_devicesToKeep)) return false;
  // Informs answered before a restart are answered again within their window, not dispatched again.
  m_answers.restore(m_delivery.informKeysAtOpen());
  // The sockets open only once plug-ins, devices and delivery stand, so no trap is taken in before
  // it can be handled.
  if (!openSockets(why)) return false;
  if (!m_settings.metricsListen.empty()) {
    if (!m_metrics.listen(m_settings.metricsListen, why)) return false;
    runLog().RunLog(1, "fm_trapreceiver: metrics on port %d (METRICS_LISTEN=%s)", m_metrics.port(),
                    m_settings.metricsListen.c_str());
    std::printf("fm_trapreceiver: metrics on port %d\n", m_metrics.port());
    std::fflush(stdout);
  }
  return true;
}

bool Receiver::makeDurable() { return m_delivery.makeDurable(); }

void Receiver::printCounters() {
  // One snapshot serves both outputs, so the log and standard output show the same numbers.
  const std::string line = countersLine();
  runLog().RunLog(1, "%s", line.c_str());
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

sigset_t Receiver::blockSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGUSR1);
  // signalfd only delivers signals that are blocked; unblocked, their default action would end the
  // process.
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
  // Made before startMaintenance(), since that thread announces its prepared changes through it.
  m_changeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_changeFd < 0) {
    std::fprintf(stderr, "fm_trapreceiver: eventfd: %s\n", std::strerror(errno));
    return 1;
  }
  startWorkers();
  startMaintenance();
  WorkerContext& own = *m_contexts.front();
  std::vector<pollfd> fds;
  // The listeners come first, so fds[i] belongs to m_listeners[i]. With two listeners the signal
  // descriptor is at index 2 and the change descriptor at 3.
  for (const Listener& l : m_listeners) fds.push_back({l.fd, POLLIN, 0});
  fds.push_back({m_signalFd, POLLIN, 0});
  fds.push_back({m_changeFd, POLLIN, 0});
  const std::size_t signals = fds.size() - 2;
  const std::size_t changes = fds.size() - 1;
  m_service.ready();
  auto nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
  bool stopping = false;
  while (!stopping) {
    // The timeout lets the periodic work below run when no traffic arrives.
    const int ready = ::poll(fds.data(), fds.size(), m_service.pollTimeoutMs(200));
    // An interrupted poll is no failure; any other error leaves the loop and goes through the same
    // draining stop as SIGTERM.
    if (ready < 0 && errno != EINTR) break;
    if (fds[signals].revents & POLLIN) {
      signalfd_siginfo info{};
      // Reads until nothing is pending. Equal signals merge while pending, so two quick SIGHUPs
      // may ask for one reload.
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
          // Only a flag: the signals still queued and the rest of this turn are handled before the
          // loop ends.
          stopping = true;
        }
      }
    }
    if (fds[changes].revents & POLLIN) {
      std::uint64_t posted = 0;
      // The first read returns the sum of the posts and resets it to zero, the next fails and ends
      // the loop. Emptied before applyPosted(), so a change posted meanwhile wakes the loop again.
      while (::read(m_changeFd, &posted, sizeof posted) == static_cast<ssize_t>(sizeof posted)) {
      }
      applyPosted();
    }
    int got = 0;
    for (std::size_t i = 0; i < signals; ++i) {
      if (fds[i].revents & POLLIN) got += drainSocket(own, m_listeners[i], false);
    }
    m_service.tick();
    logLimit().report();
    // An interval of 0 turns the periodic line off.
    if (m_settings.statsIntervalSeconds > 0 && std::chrono::steady_clock::now() >= nextStats) {
      printCounters();
      // Counted from now, not from the missed time, so a long turn is followed by one line and not
      // a burst.
      nextStats = std::chrono::steady_clock::now() + std::chrono::seconds(m_settings.statsIntervalSeconds);
    }
    pauseAfterShortBatch(got);
  }
  m_service.stopping();
  stopMaintenance(false);  // joined below: a wait for the database there runs beside the drain
  // Joined first, so that drainAll() is the only reader of the sockets.
  stopWorkers();
  drainAll();
  logLimit().report(LogLimit::Clock::now(), true);
  const std::uint64_t left = m_delivery.stop();
  // Read after stop(), as is the counters line, so both show what the final delivery left behind.
  const std::uint64_t records = m_delivery.counts().records.waiting;
  printCounters();
  if (left > 0 || records > 0) {
    const char* where = m_settings.journal == "off" ? "not stored (JOURNAL=off)" : "kept in the journal for the next start";
    // With 3 alarms and 2 records left, the line reads "stopped with 3 alarms kept in the journal
    // for the next start (and 2 trap records)".
    const std::string also = records > 0 ? " (and " + std::to_string(records) + " trap records)" : std::string();
    runLog().RunLog(1, "fm_trapreceiver: stopped with %llu alarms %s%s", static_cast<unsigned long long>(left), where,
                    also.c_str());
    std::printf("fm_trapreceiver: stopped with %llu alarms %s%s\n", static_cast<unsigned long long>(left), where,
                also.c_str());
  }
  // Waits this time: a reload still being prepared may hold plug-in copies, so the thread must be
  // gone before the plug-ins are.
  stopMaintenance();
  shutdownPlugins();
  return 0;
}

}  // namespace fmrecv
