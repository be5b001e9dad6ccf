// fm_trapreceiver: SNMPv1/v2c/v3 traps and informs in on UDP listeners, plug-in dispatch, alarms out to tbl_alarm.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alarm_store.h"
#include "device_snapshot.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "informs.h"
#include "listeners.h"
#include "metrics.h"
#include "plugin_copies.h"
#include "service.h"
#include "settings.h"
#include "snapshot_spool.h"
#include "snmpv3.h"

namespace fmrecv {

struct Counters {
  SpreadCounter received, dispatched, unmatched, invalid, malformed, dropped;
  SpreadCounter overflowed;  // lost in the socket's full receive buffer
  // Per PDU kind; an inform retransmitted within the window counts as informretransmitted only.
  SpreadCounter traps, informs, informsanswered, informretransmitted;
  SpreadCounter v3reports;  // engine discovery and time synchronisation answered
  SpreadCounter v3refused[static_cast<int>(V3Refusal::Count)];
  std::string line(const AlarmStore& store) const;
};

// Why a trap made no alarm before any plug-in was asked.
enum class Unmatched {
  UnknownDevice,  // its source address is no device of the snapshot (and no trap-key registration took it)
  NoPlugin,       // a known device, but no registration for its type or the trap's key
};

class Receiver {
public:
  explicit Receiver(ReceiverSettings settings);
  ~Receiver();

  // Loads plug-ins, the devices and the alarm configuration (from the database, or from the
  // copies kept in the spool directory when it cannot be read), error texts and remote-notify
  // plug-ins, opens the socket and the store. False with `why` on a failure that leaves nothing
  // to run (among them: no device snapshot at all).
  bool start(std::string& why);
  // Receives until SIGTERM or SIGINT; SIGHUP reloads (see reload()), SIGUSR1 prints the
  // counters. Returns the exit code.
  int run();

  // Blocks the signals run() handles, in the calling thread and the threads it starts later:
  // call before start().
  static sigset_t blockSignals();

  // One datagram (also the entry point of tests and benchmarks). `replyTo` is where the answer to
  // an inform or a v3 report goes (null: none is sent); answers wait in a queue for
  // sendAnswers().
  struct ReplyTo {
    int fd = -1;
    const sockaddr_storage* address = nullptr;
    socklen_t length = 0;
  };
  void handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp,
                      const ReplyTo* replyTo = nullptr);
  // Sends the queued inform answers: those whose informs produced no alarm at once, the others
  // after makeDurable() (kept for a retransmission when that fails).
  void sendAnswers();
  // A reload on the calling thread (run() does its own on SIGHUP, prepared on another thread):
  // reopens the run log, reads trapreceiver.cfg again (kept as it was when the file has an
  // error), reads the device snapshot, the alarm configuration, the SNMPv3 users and a fresh
  // copy of the plug-ins beside the running ones, then swaps them all in at once while no
  // datagram is processed and runs the added reload steps. What cannot be read keeps its
  // previous state ("reload failed: ..." says which and why). Not while run() runs.
  void reload();
  // A further stage's part of a reload, run in the order added while the receive threads are
  // held (keep it short: read what it needs beforehand); false with `why` is logged and the
  // other steps go on.
  using ReloadStep = std::function<bool(std::string& why)>;
  void addReloadStep(std::string name, ReloadStep step);
  std::uint64_t reloads() const { return m_reloads; }
  const ReceiverSettings& settings() const { return m_settings; }
  const PluginSet& plugins() const { return *m_pluginSet; }
  // The devices and NE zones in use.
  const DeviceSnapshot& devices() const { return *m_devices; }
  const SnapshotSpool& spool() const { return m_spool; }
  // Reads the SNMPv3 users file again; false with `why` (the users then stay as they were when the
  // file is refused).
  bool reloadUsers(std::string& why);
  // Returns once every alarm the plug-ins have handed over so far is durable (an inform is
  // answered only after this); false when that could not be made sure.
  bool makeDurable();
  const Counters& counters() const { return m_counters; }
  // The counters as a scrape shows them; safe from any thread while the receiver runs.
  MetricsSnapshot metricsSnapshot() const;
  Metrics& metrics() { return m_metrics; }
  AlarmStore& store() { return m_store; }
  int boundPort() const { return m_listeners.empty() ? 0 : m_listeners.front().boundPort; }
  // Threads receiving, decoding and dispatching (RECEIVE_WORKERS): run()'s own and the others.
  int workers() const { return m_workers; }
  const std::vector<Listener>& listeners() const { return m_listeners; }
  const Usm& usm() const { return m_usm; }

private:
  bool openSockets(std::string& why);
  bool startSnmpV3(std::string& why);
  // Returns the datagrams read.
  int drainSocket(Listener& listener, bool untilEmpty);
  void drainAll();
  void workerLoop(std::vector<Listener>& listeners);
  void startWorkers();
  void stopWorkers();
  void dispatch(Trap& trap);
  // A trap that reached no plug-in: counted and logged here, in one place for every reason.
  void noteUnmatched(const Trap& trap, const std::string& address, Unmatched reason);
  void noteMalformed(const std::string& sourceIp, std::size_t length, const std::string& why);
  void refuseV3(V3Refusal reason, const std::string& sourceIp, const std::string& user);
  void queueAnswer(const ReplyTo* to, const std::vector<unsigned char>& bytes, const std::string& key,
                   bool needsDurable);
  void printCounters();
  void shutdownPlugins();

  // ---- devices, reload and refresh (reload.cpp) ----
  // What a reload or a refresh of the devices read, prepared off the receive threads and then
  // swapped in at once; afterwards it holds what was replaced, to be let go off them too.
  struct Change;
  bool loadStartState(std::string& why);
  std::unique_ptr<Change> prepareReload();
  std::unique_ptr<Change> prepareRefresh();
  // Holds the receive threads and swaps the change in (the main loop's thread, or the caller's
  // when no loop runs).
  void applyChange(Change& change);
  // After the swap: the closing lines, the spool copies, the replaced state let go.
  void finishChange(std::unique_ptr<Change> change);
  // Runs a change through the main loop (or at once without one) and finishes it.
  void runChange(std::unique_ptr<Change> change);
  void applySettings(ReceiverSettings fresh, const std::string& fileBindAddress);
  void keepInSpool(bool devicesRead, bool alarmConfigRead);
  void maintenanceLoop();
  void startMaintenance();
  // Asks the maintenance thread to stop (a change not swapped in yet is let go); with `wait`,
  // waits for it (at most one wait of the database, POOL_TIMEOUT_MS).
  void stopMaintenance(bool wait = true);
  bool stopWanted();
  void applyPosted();  // main loop: a change the maintenance thread posted
  void requestReload();

  // Writes the per-alarm run-log line at the configured level, then hands the alarm on; counts
  // what the plug-ins emit on the calling thread, so that an inform's answer knows whether it
  // must wait.
  class LoggedSink : public AlarmSink {
  public:
    explicit LoggedSink(AlarmSink& next) : m_next(next) {}
    void emit(const StoredAlarm& alarm) override;
    std::atomic<int> level{3};
    static std::uint64_t& emittedHere() {
      static thread_local std::uint64_t n = 0;
      return n;
    }

  private:
    AlarmSink& m_next;
  };

  struct Answer {
    int fd;
    sockaddr_storage to;
    socklen_t toLength;
    std::vector<unsigned char> bytes;
    std::string key;
    bool needsDurable;
  };

  ReceiverSettings m_settings;
  ServiceNotifier m_service;
  Counters m_counters;
  AlarmStore m_store;

  LoggedSink m_sink{m_store};
  std::string m_root;
  std::string m_fileBindAddress;  // BIND_ADDRESS as the file last said
  std::vector<Listener> m_listeners;
  int m_signalFd = -1;
  Usm m_usm;
  int m_minSecurityLevel = 2;
  bool m_v1DeviceByAgent = false;
  InformWindow m_informs;
  std::vector<Answer> m_answers;

  std::unique_ptr<PluginSet> m_pluginSet = std::make_unique<PluginSet>();
  unsigned m_pluginGeneration = 0;               // raised when m_pluginSet changes (workers held)
  std::atomic<unsigned> m_pluginCopies{0};        // numbers the plug-in sets' directories
  std::list<ACE_DLL*> m_notifyPlugins;
  std::map<std::string, std::list<strRemoteNotifyDllProcInfo>> m_notify;
  AlarmConfigMap m_alarmConfig;
  // Replaced only while the receive threads are held (like the plug-ins and the alarm
  // configuration): a trap's device is a lookup in it, without a lock or a database.
  std::shared_ptr<const DeviceSnapshot> m_devices = std::make_shared<DeviceSnapshot>();
  SnapshotSpool m_spool;
  // Of the maintenance thread (and of start() before it runs): what the spool holds, and
  // whether the running alarm configuration came from it (then a refresh reads it again).
  std::shared_ptr<const DeviceSnapshot> m_devicesKept;
  AlarmConfigMap m_alarmConfigKept;
  bool m_devicesToKeep = false, m_alarmConfigToKeep = false, m_alarmConfigFromSpool = false;
  bool m_refreshFailing = false;
  std::int64_t m_devicesConfirmedAt = 0;
  // The maintenance thread: reloads (prepared there) and device refreshes; a prepared change is
  // posted to the main loop through m_changeFd and swapped in there.
  std::thread m_maintenance;
  std::mutex m_maintLock;
  std::condition_variable m_maintWake;
  bool m_maintStop = false;
  int m_reloadsWanted = 0;
  std::unique_ptr<Change> m_posted;  // waiting for the main loop; null once applied
  bool m_postedApplied = false;
  int m_changeFd = -1;
  static inline std::atomic<std::uint64_t> s_instances{0};
  const std::uint64_t m_instance = ++s_instances;  // tells this receiver's caches from an earlier one's
  std::vector<std::string> m_communities;
  std::vector<std::pair<std::string, ReloadStep>> m_reloadSteps;
  std::atomic<std::uint64_t> m_reloads{0};
  DispatchCounts m_pluginCounts;
  // Workers beyond run()'s thread, each with its own socket on every listener. With more than one
  // worker, m_shared guards what the workers share besides the atomic counters and the store
  // (the device cache, the USM, the inform window and the queued answers); the plug-in tables
  // stay read-only while any worker holds m_quiesce shared, and reload() swaps them holding it
  // exclusively. The same holds for m_devices and m_alarmConfig.
  int m_workers = 1;
  std::vector<std::vector<Listener>> m_workerListeners;
  std::vector<std::thread> m_workerThreads;
  std::atomic<bool> m_stopWorkers{false};
  std::atomic<bool> m_pauseWanted{false};
  std::shared_mutex m_quiesce;
  std::mutex m_shared;
  std::unique_lock<std::mutex> sharedLock();  // m_shared locked when there are several workers
  // Last: scrapes read the members above, so it stops serving before they go.
  Metrics m_metrics{[this] { return metricsSnapshot(); }};
};

// What a reload or a refresh read. Each part applies only when it was read whole; otherwise its
// reason is in `failed` and the running state of that part stays.
struct Receiver::Change {
  bool reload = false;  // a reload (SIGHUP); else a refresh of the devices
  bool settingsRead = false;
  ReceiverSettings settings;
  std::string fileBindAddress;
  bool alarmConfigRead = false;
  AlarmConfigMap alarmConfig;
  std::unique_ptr<PluginSet> plugins;             // null: the running set stays
  std::shared_ptr<const DeviceSnapshot> devices;  // null: the running snapshot stays
  Usm::UserLines users;
  std::vector<std::string> failed;  // "<part>: <why>"
};

}  // namespace fmrecv
