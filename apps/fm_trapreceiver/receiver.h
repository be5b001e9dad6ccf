// fm_trapreceiver: SNMPv1/v2c traps in on UDP, plug-in dispatch, alarms out to tbl_alarm.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "alarm_store.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "settings.h"

namespace fmrecv {

struct Counters {
  std::atomic<std::uint64_t> received{0}, dispatched{0}, unmatched{0}, invalid{0}, malformed{0}, dropped{0};
  std::string line(const AlarmStore& store) const;
};

struct DeviceInfo {
  bool known = false;
  unsigned int devId = 0;
  unsigned int devType = fmplugin::kNoDevType;
  std::string neFdn;
};

class Receiver {
public:
  explicit Receiver(ReceiverSettings settings);
  ~Receiver();

  // Loads plug-ins, configuration, error texts and remote-notify plug-ins, opens the socket
  // and the store. False with `why` on a failure that leaves nothing to run.
  bool start(std::string& why);
  // Receives until SIGTERM or SIGINT; SIGHUP reloads the plug-ins' parser scripts and tables,
  // SIGUSR1 prints the counters. Returns the exit code.
  int run();

  // Blocks the signals run() handles, in the calling thread and the threads it starts later:
  // call before start().
  static sigset_t blockSignals();

  // One datagram (also the entry point of tests and benchmarks).
  void handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp);
  void reload();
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

  ReceiverSettings m_settings;
  Counters m_counters;
  AlarmStore m_store;
  int m_fd = -1;
  int m_signalFd = -1;
  int m_boundPort = 0;
  std::uint32_t m_kernelDrops = 0;

  std::list<ACE_DLL*> m_plugins;
  std::list<std::string> m_names;
  std::list<ACE_DLL*> m_mmlPlugins;
  std::list<std::string> m_mmlNames;
  std::list<ACE_DLL*> m_notifyPlugins;
  DevTrapProcMap m_dispatch;
  DevTrapProcMap m_mmlDispatch;
  std::map<std::string, int (*)(AppToDllMsg)> m_appMsg;
  std::map<std::string, int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&)> m_bufferGroup;
  std::map<std::string, std::list<strRemoteNotifyDllProcInfo>> m_notify;
  AlarmConfigMap m_alarmConfig;
  std::unordered_map<std::string, DeviceInfo> m_devices;
  std::vector<std::string> m_communities;
  std::uint64_t m_malformedLogged = 0;
};

}  // namespace fmrecv
