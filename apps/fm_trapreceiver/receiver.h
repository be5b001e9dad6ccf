// fm_trapreceiver: SNMPv1/v2c/v3 traps and informs in on UDP listeners, plug-in dispatch, alarms out to tbl_alarm.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "alarm_store.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "informs.h"
#include "listeners.h"
#include "settings.h"
#include "snmpv3.h"

namespace fmrecv {

struct Counters {
  std::atomic<std::uint64_t> received{0}, dispatched{0}, unmatched{0}, invalid{0}, malformed{0}, dropped{0};
  // Per PDU kind; an inform retransmitted within the window counts as informretransmitted only.
  std::atomic<std::uint64_t> traps{0}, informs{0}, informsanswered{0}, informretransmitted{0};
  std::atomic<std::uint64_t> v3reports{0};  // engine discovery and time synchronisation answered
  std::atomic<std::uint64_t> v3refused[static_cast<int>(V3Refusal::Count)] = {};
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
  // Receives until SIGTERM or SIGINT; SIGHUP reloads the plug-ins' parser scripts and tables,
  // SIGUSR1 prints the counters. Returns the exit code.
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
  void reload();
  // Reads the SNMPv3 users file again; false with `why` (the users then stay as they were when the
  // file is refused).
  bool reloadUsers(std::string& why);
  // Returns once every alarm the plug-ins have handed over so far is durable (an inform is
  // answered only after this); false when that could not be made sure.
  bool makeDurable();
  const Counters& counters() const { return m_counters; }
  AlarmStore& store() { return m_store; }
  int boundPort() const { return m_listeners.empty() ? 0 : m_listeners.front().boundPort; }
  // Threads receiving, decoding and dispatching (RECEIVE_WORKERS): run()'s own and the others.
  int workers() const { return m_workers; }
  const std::vector<Listener>& listeners() const { return m_listeners; }
  const Usm& usm() const { return m_usm; }

private:
  bool openSockets(std::string& why);
  bool startSnmpV3(std::string& why);
  void drainSocket(Listener& listener, bool untilEmpty);
  void drainAll();
  void workerLoop(std::vector<Listener>& listeners);
  void startWorkers();
  void stopWorkers();
  void dispatch(Trap& trap);
  void noteMalformed(const std::string& sourceIp, std::size_t length, const std::string& why);
  void refuseV3(V3Refusal reason, const std::string& sourceIp, const std::string& user);
  void queueAnswer(const ReplyTo* to, const std::vector<unsigned char>& bytes, const std::string& key,
                   bool needsDurable);
  const DeviceInfo& device(const std::string& sourceIp);
  void printCounters();
  void shutdownPlugins();

  ReceiverSettings m_settings;
  Counters m_counters;
  AlarmStore m_store;
  // Counts what the plug-ins emit on the calling thread, so that an inform's answer knows whether
  // it must wait.
  class CountingSink : public AlarmSink {
  public:
    explicit CountingSink(AlarmSink& inner) : m_inner(inner) {}
    void emit(const StoredAlarm& alarm) override {
      ++emittedHere();
      m_inner.emit(alarm);
    }
    static std::uint64_t& emittedHere() {
      static thread_local std::uint64_t n = 0;
      return n;
    }

  private:
    AlarmSink& m_inner;
  };
  struct Answer {
    int fd;
    sockaddr_storage to;
    socklen_t toLength;
    std::vector<unsigned char> bytes;
    std::string key;
    bool needsDurable;
  };

  std::vector<Listener> m_listeners;
  int m_signalFd = -1;
  CountingSink m_sink{m_store};
  Usm m_usm;
  int m_minSecurityLevel = 2;
  bool m_v1DeviceByAgent = false;
  InformWindow m_informs;
  std::vector<Answer> m_answers;
  std::atomic<std::uint64_t> m_v3Logged[static_cast<int>(V3Refusal::Count)] = {};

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
  std::atomic<std::uint64_t> m_malformedLogged{0};

  // Workers beyond run()'s thread, each with its own socket on every listener. With more than one
  // worker, m_shared guards what the workers share besides the atomic counters and the store
  // (the device cache, the USM, the inform window and the queued answers); the plug-in tables
  // stay read-only while any worker holds m_quiesce shared, and reload() swaps them holding it
  // exclusively.
  int m_workers = 1;
  std::vector<std::vector<Listener>> m_workerListeners;
  std::vector<std::thread> m_workerThreads;
  std::atomic<bool> m_stopWorkers{false};
  std::atomic<bool> m_pauseWanted{false};
  std::shared_mutex m_quiesce;
  std::mutex m_shared;
  std::mutex m_devicesLock;  // the device cache, looked up for every trap
  std::unique_lock<std::mutex> sharedLock();  // m_shared locked when there are several workers
};

}  // namespace fmrecv
