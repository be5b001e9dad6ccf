// fm_trapreceiver: SNMPv1/v2c/v3 traps and informs in on UDP listeners, plug-in dispatch, alarms out
// to tbl_alarm. The Receiver wires the stages, each in a file of its own:
//   listeners.cpp (sockets) -> receive_loop.cpp (recvmmsg batches, workers, one datagram's road)
//   -> trap_decoder.cpp, ber_trap_reader.cpp (decoding) -> sender_check.cpp (community, SNMPv3)
//   -> dispatch.cpp (device, plug-ins) -> trap_record.cpp -> alarm_delivery.cpp (journal*.cpp,
//   alarm_writer.cpp) ; informs.cpp (answers) ; reload.cpp (start state, SIGHUP, refresh) ;
//   counters.cpp and metrics.cpp ; service.cpp (systemd).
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
#include <utility>
#include <vector>

#include "alarm_delivery.h"
#include "counters.h"
#include "device_snapshot.h"
#include "dispatch.h"
#include "fm_apps/mutex.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "informs.h"
#include "listeners.h"
#include "metrics.h"
#include "plugin_copies.h"
#include "sender_check.h"
#include "service.h"
#include "settings.h"
#include "snapshot_spool.h"
#include "snmpv3.h"
#include "trap_record.h"
#include "worker_context.h"

namespace fmrecv {

class Receiver {
public:
  // `overrides`: what the command line set over trapreceiver.cfg, set over it again at a reload.
  explicit Receiver(ReceiverSettings settings, SettingOverrides overrides = SettingOverrides());
  ~Receiver();

  // Loads plug-ins, the devices and the alarm configuration (from the database, or from the
  // copies kept in the spool directory when it cannot be read), error texts and remote-notify
  // plug-ins, opens the sockets and the delivery. False with `why` on a failure that leaves
  // nothing to run (among them: no device snapshot at all).
  bool start(std::string& why);
  // Receives until SIGTERM or SIGINT; SIGHUP reloads (see reload()), SIGUSR1 prints the
  // counters. Returns the exit code.
  int run();

  // Blocks the signals run() handles, in the calling thread and the threads it starts later:
  // call before start().
  static sigset_t blockSignals();

  using ReplyTo = fmrecv::ReplyTo;
  // One datagram, as run()'s thread handles it (the entry point of tests: call it from one thread
  // at a time, while run() does not run). `replyTo` is where the answer to an inform or a v3
  // report goes (null: none is sent); answers wait in the queue of run()'s thread for
  // sendAnswers().
  void handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp,
                      const ReplyTo* replyTo = nullptr);
  // Sends the answers handleDatagram() queued: those whose informs produced no alarm at once, the
  // others after makeDurable() (kept for a retransmission when that fails).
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
  // Reloads that read every part, and those that kept a part as it was.
  std::uint64_t reloads() const { return m_reloads; }
  std::uint64_t reloadFailures() const { return m_reloadFailures; }
  const ReceiverSettings& settings() const { return m_settings; }
  const PluginSet& plugins() const { return *m_pluginSet; }
  // The devices and NE zones in use.
  const DeviceSnapshot& devices() const { return *m_devices; }
  // Returns once every alarm the plug-ins have handed over so far is durable (an inform is
  // answered only after this); false when that could not be made sure.
  bool makeDurable();
  const ReceiveCounters& counters() const { return m_counters; }
  // Every value of the counter table, read now; safe from any thread while the receiver runs.
  CounterSnapshot counterSnapshot() const;
  // The counters line of that snapshot.
  std::string countersLine() const { return fmrecv::countersLine(counterSnapshot()); }
  // The counters as a scrape shows them.
  MetricsSnapshot metricsSnapshot() const;
  Metrics& metrics() { return m_metrics; }
  AlarmDelivery& delivery() { return m_delivery; }

private:
  // ---- the receive loop (receive_loop.cpp) ----
  bool openSockets(std::string& why);
  // Says (run log and standard error) when the kernel gave the sockets less receive buffer than
  // RCVBUF_BYTES asks.
  void warnShortReceiveBuffer();
  // Reads `listener` in recvmmsg batches into the worker's buffers and handles each datagram;
  // returns the datagrams read.
  int drainSocket(WorkerContext& worker, Listener& listener, bool untilEmpty);
  void drainAll();
  void workerLoop(WorkerContext& worker, std::vector<Listener>& listeners);
  // After a turn that read `got` datagrams, fewer than a batch: a short pause gathers more.
  static void pauseAfterShortBatch(int got);
  void startWorkers();
  void stopWorkers();
  void handleDatagram(WorkerContext& worker, const unsigned char* data, std::size_t length,
                      const std::string& sourceIp, const ReplyTo* replyTo);
  void noteMalformed(const std::string& sourceIp, std::size_t length, const std::string& why);
  const std::string* listenerName(int fd) const;
  // A trap record of the worker's trap, as TRAP_LOG says (none, or of one that made no alarm, or
  // of every one), staged in the worker's batch.
  void keepRecord(WorkerContext& worker, const ReplyTo* replyTo);

  // ---- dispatch (dispatch.cpp) ----
  // The worker's trap to its device's and its key's registrations; `worker.outcome` says what it
  // came to.
  void dispatch(WorkerContext& worker);
  // A trap that reached no plug-in: counted and logged here, in one place for every reason.
  void noteNoAlarm(const Trap& trap, const std::string& address, const DispatchOutcome& out);
  static std::string trapOidText(const Trap& trap);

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
  // The settings read again, key by key as settingKeys() says (workers held).
  void applySettings(const ReceiverSettings& fresh);
  // What the settings say the receive path does (at start, and at a reload with the workers held).
  void takeSettings();
  void keepInSpool(bool devicesRead, bool alarmConfigRead);
  void maintenanceLoop();
  void startMaintenance();
  // Asks the maintenance thread to stop (a change not swapped in yet is let go); with `wait`,
  // waits for it (at most one wait of the database, POOL_TIMEOUT_MS).
  void stopMaintenance(bool wait = true);
  bool stopWanted();
  void applyPosted();  // main loop: a change the maintenance thread posted
  void requestReload();

  ReceiverSettings m_settings;
  const SettingOverrides m_overrides;
  ServiceNotifier m_service;
  ReceiveCounters m_counters;
  AlarmDelivery m_delivery;
  SenderCheck m_senders{m_counters};
  InformAnswers m_answers{m_counters, m_delivery};

  std::string m_root;
  std::vector<Listener> m_listeners;
  int m_signalFd = -1;
  std::map<int, std::string> m_listenerNames;  // by socket, set at start

  // What the settings say the receive path does; set at start and by a reload while the
  // workers are held (the level and TRAP_LOG are read without holding anything).
  std::atomic<int> m_alarmLogLevel{3};
  std::atomic<TrapLog> m_trapLog{TrapLog::Unmatched};
  bool m_v1DeviceByAgent = false;

  // Replaced only while the receive threads are held (see "Workers" below): a trap's device is
  // a lookup in m_devices, its registrations in the plug-in set, without a lock or a database.
  std::unique_ptr<PluginSet> m_pluginSet = std::make_unique<PluginSet>();
  unsigned m_pluginGeneration = 1;               // raised when m_pluginSet changes
  std::atomic<unsigned> m_pluginCopies{0};        // numbers the plug-in sets' directories
  std::list<ACE_DLL*> m_notifyPlugins;
  std::map<std::string, std::list<strRemoteNotifyDllProcInfo>> m_notify;
  AlarmConfigMap m_alarmConfig;
  std::shared_ptr<const DeviceSnapshot> m_devices = std::make_shared<DeviceSnapshot>();
  DispatchCounts m_pluginCounts;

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
  fmapp::Mutex m_maintLock;
  std::condition_variable m_maintWake;
  bool m_maintStop FM_GUARDED_BY(m_maintLock) = false;
  int m_reloadsWanted FM_GUARDED_BY(m_maintLock) = 0;
  std::unique_ptr<Change> m_posted FM_GUARDED_BY(m_maintLock);  // waiting for the main loop; null once applied
  bool m_postedApplied FM_GUARDED_BY(m_maintLock) = false;
  int m_changeFd = -1;
  std::vector<std::pair<std::string, ReloadStep>> m_reloadSteps;
  std::atomic<std::uint64_t> m_reloads{0};         // reloads that read every part
  std::atomic<std::uint64_t> m_reloadFailures{0};  // reloads that kept a part as it was
  std::atomic<bool> m_lastReloadOk{true};

  // Workers: RECEIVE_WORKERS threads, run()'s own the first, each with its WorkerContext (made at
  // start) and, beyond the first, its own socket on every listener. What they share is the
  // counters (spread cells), the delivery (its own lock), the SNMPv3 check and the inform window
  // (each its lock), the log limit, and the state a reload replaces: the plug-in set, the alarm
  // configuration, the devices and the settings above. That state stays as it is while any
  // worker beyond the first holds m_quiesce shared (each does for a turn of batches); a reload
  // swaps it on run()'s thread, between two of its own batches, holding m_quiesce exclusively.
  int m_workers = 1;
  std::vector<std::unique_ptr<WorkerContext>> m_contexts;  // [0]: run()'s thread
  std::vector<std::vector<Listener>> m_workerListeners;
  std::vector<std::thread> m_workerThreads;
  std::atomic<bool> m_stopWorkers{false};
  std::atomic<bool> m_pauseWanted{false};
  std::shared_mutex m_quiesce;
  // Last: scrapes read the members above, so it stops serving before they go.
  Metrics m_metrics{[this] { return metricsSnapshot(); }};
};

// What a reload or a refresh read. Each part applies only when it was read whole; otherwise its
// reason is in `failed` and the running state of that part stays.
struct Receiver::Change {
  bool reload = false;  // a reload (SIGHUP); else a refresh of the devices
  bool settingsRead = false;
  ReceiverSettings settings;
  bool alarmConfigRead = false;
  AlarmConfigMap alarmConfig;
  std::unique_ptr<PluginSet> plugins;             // null: the running set stays
  std::shared_ptr<const DeviceSnapshot> devices;  // null: the running snapshot stays
  Usm::UserLines users;
  std::vector<std::string> failed;  // "<part>: <why>"
};

}  // namespace fmrecv
