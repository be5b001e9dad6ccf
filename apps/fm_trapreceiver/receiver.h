// fm_trapreceiver: SNMPv1/v2c traps in on UDP, plug-in dispatch, alarms out to tbl_alarm.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alarm_store.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "plugin_copies.h"
#include "service.h"
#include "settings.h"

namespace fmrecv {

struct Counters {
  std::atomic<std::uint64_t> received{0}, dispatched{0}, unmatched{0}, invalid{0}, malformed{0}, dropped{0};
  std::string line(const AlarmStore& store) const;
};

struct DeviceInfo {
  bool known = false;
  unsigned int devId = 0;
  unsigned int devType = 0xFFFFFFFFu;
  std::string neFdn;
};

class Receiver {
public:
  explicit Receiver(ReceiverSettings settings);
  ~Receiver();

  // Loads plug-ins, configuration, error texts and remote-notify plug-ins, opens the socket
  // and the store. False with `why` on a failure that leaves nothing to run.
  bool start(std::string& why);
  // Receives until SIGTERM or SIGINT; SIGHUP reloads (see reload()), SIGUSR1 prints the
  // counters. Returns the exit code.
  int run();

  // Blocks the signals run() handles, in the calling thread and the threads it starts later:
  // call before start().
  static sigset_t blockSignals();

  // One datagram (also the entry point of tests and benchmarks).
  void handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp);
  // Between two datagrams: reopens the run log, reads trapreceiver.cfg again (kept as it was
  // when the file has an error), loads the alarm configuration and a fresh copy of the
  // plug-ins beside the running ones and swaps them in, forgets the device and zone caches and
  // runs the added reload steps. What cannot be loaded keeps its previous state.
  void reload();
  // A further stage's part of a reload (e.g. the SNMPv3 users), run in the order added; false
  // with `why` is logged and the other steps go on.
  using ReloadStep = std::function<bool(std::string& why)>;
  void addReloadStep(std::string name, ReloadStep step);
  std::uint64_t reloads() const { return m_reloads; }
  const ReceiverSettings& settings() const { return m_settings; }
  const PluginSet& plugins() const { return *m_pluginSet; }
  // Returns once every alarm the plug-ins have handed over so far is durable (an inform is
  // answered only after this); false when that could not be made sure.
  bool makeDurable();
  const Counters& counters() const { return m_counters; }
  AlarmStore& store() { return m_store; }
  int boundPort() const { return m_boundPort; }

private:
  bool openSocket(std::string& why);
  void drainSocket(bool untilEmpty);
  const DeviceInfo& device(const std::string& sourceIp);
  void printCounters();
  void shutdownPlugins();
  void reloadSettings();

  // Writes the per-alarm run-log line at the configured level, then hands the alarm on.
  class LoggedSink : public AlarmSink {
  public:
    explicit LoggedSink(AlarmSink& next) : m_next(next) {}
    void emit(const StoredAlarm& alarm) override;
    std::atomic<int> level{3};

  private:
    AlarmSink& m_next;
  };

  ReceiverSettings m_settings;
  ServiceNotifier m_service;
  Counters m_counters;
  AlarmStore m_store;
  LoggedSink m_sink{m_store};
  std::string m_root;
  std::string m_fileBindAddress;  // BIND_ADDRESS as the file last said
  int m_fd = -1;
  int m_signalFd = -1;
  int m_boundPort = 0;
  std::uint32_t m_kernelDrops = 0;

  std::unique_ptr<PluginSet> m_pluginSet = std::make_unique<PluginSet>();
  unsigned m_pluginGeneration = 0;
  std::list<ACE_DLL*> m_notifyPlugins;
  std::map<std::string, std::list<strRemoteNotifyDllProcInfo>> m_notify;
  AlarmConfigMap m_alarmConfig;
  std::unordered_map<std::string, DeviceInfo> m_devices;
  std::vector<std::string> m_communities;
  std::vector<std::pair<std::string, ReloadStep>> m_reloadSteps;
  std::atomic<std::uint64_t> m_reloads{0};
};

}  // namespace fmrecv
