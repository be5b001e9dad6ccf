// Internal: the process's bus, shared by its sending side (bus_send.cpp), its receiving side
// (bus_receive.cpp) and its state (bus_core.cpp).
#pragma once

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "message_envelope.h"

namespace ovix_bus {

// NATS headers of the envelope.
constexpr const char* kHdrVersion = "Ovix-Version";
constexpr const char* kHdrFrom = "Ovix-From";
constexpr const char* kHdrMsgId = "Nats-Msg-Id";  // JetStream de-duplicates by it
constexpr const char* kHdrSessionEnd = "Ovix-Session-End";
constexpr const char* kHdrOrigin = "Ovix-Origin";
constexpr const char* kHdrSourceAddress = "Ovix-Source-Address";
constexpr const char* kHdrCredScheme = "Ovix-Cred-Scheme";
constexpr const char* kHdrToken = "Ovix-Token";
constexpr std::size_t kMaxMsgIdLength = 128;
constexpr std::size_t kMaxCredentialLength = 4096;

namespace detail {

using Clock = std::chrono::steady_clock;

// The JetStream stream that keeps the messages of process `procId` (BUS_DURABLE=on).
inline std::string streamName(const std::string& prefix, uint16_t procId) {
  return prefix + "_msg_" + std::to_string(procId);
}

// Lines that a fault or a peer can repeat at will: at most one a second per reason, the rest
// counted and reported once the second is over.
class RateLimitedLog {
public:
  void line(int level, const std::string& reason, const std::string& text);

private:
  struct Budget {
    Clock::time_point since{};
    uint64_t suppressed = 0;
  };
  std::mutex m_lock;
  std::map<std::string, Budget> m_budgets;
};

void runLog(int level, const std::string& text);

// Signs `message` with the Ed25519 key of a user NKey seed (nettle); false when `seed` is not one.
bool signWithSeed(const std::string& seed, const std::string& message, unsigned char signature[64]);

// Checks a received message as decodeWire does, without making it; the texts of `env` (message
// id, source address, credential) are filled only `withTexts`.
bool checkWire(const std::string& prefix, const std::string& subject, const void* payload, std::size_t length,
               const HeaderLookup& header, std::size_t maxBytes, WireEnvelope& env, bool withTexts,
               DropReason& reason, std::string& why);

// One message waiting in a mailbox: made already, or (core NATS) as it came from the bus, checked,
// to be made into a message by the thread that takes it, so that a message is made and freed on
// the receiver's own thread and the bus's delivery thread only checks and queues.
struct MailboxEntry {
  std::unique_ptr<CmdMSG> msg;
  natsMsg* raw = nullptr;
  MailboxEntry() = default;
  explicit MailboxEntry(std::unique_ptr<CmdMSG> m) : msg(std::move(m)) {}
  MailboxEntry(MailboxEntry&& o) noexcept : msg(std::move(o.msg)), raw(o.raw) { o.raw = nullptr; }
  MailboxEntry& operator=(MailboxEntry&& o) noexcept {
    std::swap(msg, o.msg);
    std::swap(raw, o.raw);
    return *this;
  }
  ~MailboxEntry() {
    if (raw != nullptr) natsMsg_Destroy(raw);
  }
};

// The receiving end of one mailbox, which the bus fills.
class MailboxPort {
public:
  virtual ~MailboxPort() = default;
  // Takes the entry when the mailbox is open and has room; false (the entry left with the caller)
  // otherwise.
  virtual bool offer(MailboxEntry& entry) = 0;
  virtual std::size_t pending() const = 0;
};

// OvixOutSendMsg waiting for a stream's answer.
struct Waiter {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  int result = 0;
};

// A message on its way out.
struct OutItem {
  natsMsg* msg = nullptr;
  std::size_t bytes = 0;
  uint64_t token = 0;  // durable: the last token of its reply subject, where the stream acknowledges
  uint16_t dstProcId = 0;
  Clock::time_point sentAt{};
  // durable: nobody answered for its stream; whether the stream exists is asked before it goes again
  bool checkStream = false;
  Clock::time_point noStreamSince{};
  std::shared_ptr<Waiter> waiter;  // OvixOutSendMsg waits for the stream's answer
};

class Binding;

class Bus {
public:
  // The bus of the process, made at the first call; null when BUS_URL is not set.
  static Bus* instance();

  const BusSettings& settings() const { return m_settings; }
  bool usable() const { return m_usable.load(); }
  std::string unusableWhy() const {
    std::lock_guard<std::mutex> g(m_stateLock);
    return m_unusableWhy;
  }
  bool isConnected() const { return m_connected.load(); }

  // ---- sending (bus_send.cpp) ----
  // Take ownership of `msg`. outSend: 1 when handed over, 0 when not (dropped, counted, logged).
  void sendAsync(CmdMSG* msg);
  int outSend(CmdMSG* msg);
  bool flush(int timeoutMs);

  // ---- receiving (bus_receive.cpp) ----
  std::shared_ptr<Binding> bind(uint16_t procId, std::shared_ptr<MailboxPort> port);
  void unbind(const std::shared_ptr<Binding>& binding);
  uint64_t libnatsDropped();  // dropped by libnats for a reader far behind
  // The message of a checked entry (null if it no longer checks), its envelope filled.
  std::unique_ptr<CmdMSG> materialize(natsMsg* raw);
  // Fills the envelope of a message received over the bus from what its wire form said.
  void fillEnvelope(CmdMSG* msg, WireEnvelope& env);
  bool waitReady(int timeoutMs);

  // ---- state (bus_core.cpp) ----
  void drop(DropReason reason, const std::string& text, uint64_t count = 1);
  void logDrop(DropReason reason, const std::string& text);  // the run-log line of a drop counted already
  BusCounters counters() const;
  bool waitConnected(int timeoutMs);

  std::atomic<uint64_t> m_sent{0}, m_received{0}, m_redelivered{0}, m_duplicates{0}, m_reconnects{0};
  std::atomic<uint64_t> m_dropped[static_cast<int>(DropReason::Count)] = {};
  RateLimitedLog m_log;

private:
  Bus(const BusSettings& settings, bool usable, const std::string& why);
  void start();
  void onConnected(const std::string& url);
  void onDisconnected();
  void onError(const std::string& text);
  void onClosed(const std::string& text);

  // sending
  bool encode(CmdMSG* msg, const char* reply, OutItem& item);
  bool admit(OutItem& item);  // into the bounded queue; false: dropped (and freed)
  bool canPublishLocked() const;
  bool publishLocked(OutItem& item);  // false: not sent, the item is kept
  void drainLoop();
  void onPubAck(natsMsg* reply);
  static void pubAckHandler(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
  void settle(OutItem& item, int result);
  // Whether the stream of `procId` exists: 1 yes, 0 no, -1 not known now (asked at most once a second).
  int streamExists(uint16_t procId);
  void checkStreamsLocked(std::unique_lock<std::mutex>& lock);

  BusSettings m_settings;
  // False from the start when the settings or credentials cannot be used, or once the server
  // closed the connection for good (refused credentials, a certificate that does not check out).
  std::atomic<bool> m_usable;
  std::string m_unusableWhy;  // under m_stateLock
  std::shared_ptr<Connection> m_conn;
  std::atomic<bool> m_connected{false};
  mutable std::mutex m_stateLock;  // with m_stateChanged: waitConnected
  std::condition_variable m_stateChanged;

  // The outbox: what waits for the bus (m_queue) and, durable, what waits for its stream's
  // answer (m_inFlight, by reply token, resent in token order after a failure).
  std::mutex m_outLock;
  std::condition_variable m_outChanged;
  std::deque<OutItem> m_queue;
  std::size_t m_queuedBytes = 0;
  std::map<uint64_t, OutItem> m_inFlight;
  bool m_resendAll = false;
  std::string m_inbox;  // durable: prefix of reply subjects
  natsSubscription* m_ackSub = nullptr;
  std::atomic<uint64_t> m_nextToken{1};
  std::atomic<uint64_t> m_nextMsgSeq{1};
  std::thread m_drainThread;
  std::map<uint16_t, std::pair<int, Clock::time_point>> m_streamKnown;  // drain thread only

  // receiving
  std::mutex m_bindLock;
  std::set<std::shared_ptr<Binding>> m_bindings;

  friend class Binding;
};

}  // namespace detail
}  // namespace ovix_bus
