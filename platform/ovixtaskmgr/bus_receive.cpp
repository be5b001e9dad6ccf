// The receiving side of the bus: a mailbox's subscriptions (core NATS) or durable consumers
// (JetStream), what a received message must prove before it reaches the mailbox, and the
// acknowledgement a durable message owes once it was handled.
#include <cstring>
#include <deque>
#include <unordered_set>

#include "bus_internal.h"

namespace ovix_bus {
namespace detail {

namespace {

// Messages a durable mailbox takes ahead of its reader: the rest wait in the stream.
constexpr std::size_t kPrefetch = 256;
// Message ids of durable messages handled lately, to drop one delivered again after its
// acknowledgement was lost.
constexpr std::size_t kRecentIds = 65536;
constexpr int kFetchWaitMs = 500;

HeaderLookup headersOf(natsMsg* m) {
  return [m](const char* key) -> const char* {
    const char* value = nullptr;
    return natsMsgHeader_Get(m, key, &value) == NATS_OK ? value : nullptr;
  };
}

// Subjects come from the bus: a line shows at most this much of one.
std::string shown(const char* subject) {
  std::string s = subject != nullptr ? subject : "";
  if (s.size() > 120) s = s.substr(0, 120) + "...";
  for (char& c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) c = '?';
  }
  return s;
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// One durable consumer of a mailbox: its pull subscription, the stream sequences of the messages
// it handed out and not yet settled, and the ids it acknowledged lately. Kept alive by every
// message it handed out, since their acknowledgements go through its subscription.
struct Consumer {
  std::string durable, filter;
  bool instance = false;  // takes broadcasts and messages for one handle: the desk and handle are checked here
  natsSubscription* sub = nullptr;  // set by its fetch thread
  std::atomic<bool> attached{false};
  std::mutex lock;
  std::unordered_set<uint64_t> outstanding;
  std::deque<std::string> recentOrder;
  std::unordered_set<std::string> recent;

  ~Consumer() {
    if (sub != nullptr) natsSubscription_Destroy(sub);  // the durable consumer stays on the server
  }
  void remember(const std::string& id) {
    std::lock_guard<std::mutex> g(lock);
    if (!recent.insert(id).second) return;
    recentOrder.push_back(id);
    if (recentOrder.size() > kRecentIds) {
      recent.erase(recentOrder.front());
      recentOrder.pop_front();
    }
  }
};

namespace {

// What a durable message owes: acknowledged when freed after its receiver took it, otherwise
// handed back at once for another delivery.
class JsDelivery : public ovix_taskmgr::Delivery {
public:
  JsDelivery(natsMsg* m, std::shared_ptr<Consumer> consumer, uint64_t seq, std::string id)
      : m_msg(m), m_consumer(std::move(consumer)), m_seq(seq), m_id(std::move(id)) {}
  ~JsDelivery() override {
    if (m_handed) {
      natsMsg_Ack(m_msg, nullptr);
      m_consumer->remember(m_id);
    } else {
      natsMsg_Nak(m_msg, nullptr);
    }
    {
      std::lock_guard<std::mutex> g(m_consumer->lock);
      m_consumer->outstanding.erase(m_seq);
    }
    natsMsg_Destroy(m_msg);
  }
  void handed() override { m_handed = true; }

private:
  natsMsg* m_msg;
  std::shared_ptr<Consumer> m_consumer;
  uint64_t m_seq;
  std::string m_id;
  bool m_handed = false;
};

}  // namespace

class Binding : public std::enable_shared_from_this<Binding> {
public:
  Binding(Bus& bus, uint16_t procId, std::shared_ptr<MailboxPort> port)
      : m_bus(bus), m_procId(procId), m_desk(OvixGetDeskId()), m_handle(OvixGetProcHandle()), m_port(std::move(port)) {}

  void start();
  void stop();
  uint64_t libnatsDropped();
  // Whether messages sent from now on reach the mailbox; core: asks the server once.
  bool ready(int timeoutMs);

private:
  struct SubContext {
    std::shared_ptr<Binding> binding;
    bool instance;
  };
  static void onCoreMessage(natsConnection*, natsSubscription*, natsMsg* m, void* closure);
  static void onSubscriptionDone(void* closure) { delete static_cast<SubContext*>(closure); }
  void subscribeCore(const std::string& subject, const char* queue, bool instance);
  void coreMessage(natsMsg* m, bool instance);
  void fetchLoop(const std::shared_ptr<Consumer>& consumer);
  bool ensureStream();
  bool attach(Consumer& c);
  void durableMessage(natsMsg* m, const std::shared_ptr<Consumer>& c);
  // Decodes, checks and fills the envelope; null when dropped.
  std::unique_ptr<CmdMSG> accept(natsMsg* m, bool instance, bool& notMine);
  // Whether a message is one for this instance: checked (dropped and counted when not), or not
  // its own (`notMine`, for another instance of the process id).
  bool check(natsMsg* m, bool instance, bool withTexts, WireEnvelope& env, bool& notMine);
  // Whether a broadcast or a message to one handle is for this instance (desk and handle).
  bool forThisInstance(const char* subject) const;

  Bus& m_bus;
  const uint16_t m_procId, m_desk, m_handle;
  std::shared_ptr<MailboxPort> m_port;
  std::string m_stream;
  std::mutex m_lock;
  std::vector<natsSubscription*> m_subs;
  std::vector<std::shared_ptr<Consumer>> m_consumers;
  std::vector<std::thread> m_threads;
  std::atomic<bool> m_stopping{false};
  std::atomic<bool> m_subscribed{false};  // core: the server has the subscriptions
};

bool Binding::ready(int timeoutMs) {
  if (m_bus.settings().durable) {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& c : m_consumers) {
      if (!c->attached.load()) return false;
    }
    return true;
  }
  if (m_subscribed.load()) return true;
  if (natsConnection_FlushTimeout(m_bus.m_conn->nats(), timeoutMs > 0 ? timeoutMs : 1) != NATS_OK) return false;
  m_subscribed = true;
  return true;
}

void Binding::start() {
  const BusSettings& s = m_bus.settings();
  const std::string base = s.prefix + "." + std::to_string(m_procId);
  const std::string group = base;  // queue groups: every instance of the process id, or those of one desk
  if (!s.durable) {
    subscribeCore(base + ".i.>", nullptr, true);
    subscribeCore(base + ".q.0.>", (group + ".q0").c_str(), false);
    if (m_desk != 0) subscribeCore(base + ".q." + std::to_string(m_desk) + ".>", (group + ".q" + std::to_string(m_desk)).c_str(), false);
    return;
  }
  m_stream = streamName(s.prefix, m_procId);
  auto add = [this](const std::string& durable, const std::string& filter, bool instance) {
    auto c = std::make_shared<Consumer>();
    c->durable = durable;
    c->filter = filter;
    c->instance = instance;
    m_consumers.push_back(c);
  };
  // A restarted process finds its consumer by name: with PROC_HANDLE its own, else that of its desk.
  std::string own = "i_" + std::to_string(m_desk);
  if (ovix_taskmgr::procHandleIsConfigured()) own += "_" + std::to_string(m_handle);
  add(own, base + ".i.>", true);
  add("q_0", base + ".q.0.>", false);
  if (m_desk != 0) add("q_" + std::to_string(m_desk), base + ".q." + std::to_string(m_desk) + ".>", false);
  auto self = shared_from_this();
  for (const auto& c : m_consumers) m_threads.emplace_back([self, c] { self->fetchLoop(c); });
}

void Binding::subscribeCore(const std::string& subject, const char* queue, bool instance) {
  auto* ctx = new SubContext{shared_from_this(), instance};
  natsSubscription* sub = nullptr;
  natsConnection* nc = m_bus.m_conn->nats();
  const natsStatus st = queue != nullptr ? natsConnection_QueueSubscribe(&sub, nc, subject.c_str(), queue, onCoreMessage, ctx)
                                         : natsConnection_Subscribe(&sub, nc, subject.c_str(), onCoreMessage, ctx);
  if (st != NATS_OK) {
    delete ctx;
    runLog(1, "ovixtaskmgr: cannot subscribe to " + subject + ": " + natsStatus_GetText(st));
    return;
  }
  natsSubscription_SetOnCompleteCB(sub, onSubscriptionDone, ctx);
  // The mailbox bounds what waits; libnats' own bound only catches a reader that falls far behind.
  natsSubscription_SetPendingLimits(sub, static_cast<int>(std::min<std::size_t>(m_bus.settings().receiveQueueMax, 1u << 30)),
                                    1 << 30);
  std::lock_guard<std::mutex> g(m_lock);
  m_subs.push_back(sub);
}

void Binding::stop() {
  m_stopping = true;
  std::vector<natsSubscription*> subs;
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(m_lock);
    subs.swap(m_subs);
    threads.swap(m_threads);
  }
  for (natsSubscription* sub : subs) {
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> g(m_lock);
  m_consumers.clear();  // each goes once the last message it handed out is freed
}

uint64_t Binding::libnatsDropped() {
  uint64_t total = 0;
  std::lock_guard<std::mutex> g(m_lock);
  for (natsSubscription* sub : m_subs) {
    int64_t n = 0;
    if (natsSubscription_GetDropped(sub, &n) == NATS_OK && n > 0) total += static_cast<uint64_t>(n);
  }
  return total;
}

bool Binding::check(natsMsg* m, bool instance, bool withTexts, WireEnvelope& env, bool& notMine) {
  notMine = false;
  const BusSettings& s = m_bus.settings();
  const char* subject = natsMsg_GetSubject(m);
  DropReason reason = DropReason::Malformed;
  std::string why;
  const std::string subjectText = subject != nullptr ? subject : "";
  if (!checkWire(s.prefix, subjectText, natsMsg_GetData(m), static_cast<std::size_t>(natsMsg_GetDataLength(m)),
                 headersOf(m), s.maxMessageBytes, env, withTexts, reason, why)) {
    m_bus.drop(reason, "received on " + shown(subject) + ": " + why);
    return false;
  }
  if (instance && !forThisInstance(subject)) {
    notMine = true;  // for another instance of this process id
    return false;
  }
  return true;
}

std::unique_ptr<CmdMSG> Binding::accept(natsMsg* m, bool instance, bool& notMine) {
  WireEnvelope env;
  if (!check(m, instance, false, env, notMine)) return nullptr;
  return m_bus.materialize(m);
}

void Binding::onCoreMessage(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* ctx = static_cast<SubContext*>(closure);
  ctx->binding->coreMessage(m, ctx->instance);  // takes `m`
}

void Binding::coreMessage(natsMsg* m, bool instance) {
  // The receiver's thread checks and makes the message when it takes it (MailboxEntry): here only
  // its subject is read, unless the sender waits for an answer, which must be the checked one.
  MailboxEntry entry;
  entry.raw = m;
  const std::string reply = natsMsg_GetReply(m) != nullptr ? natsMsg_GetReply(m) : "";
  bool notMine = false;
  bool ok = true;
  if (!reply.empty()) {
    WireEnvelope env;
    ok = check(m, instance, false, env, notMine);
  } else if (instance) {
    notMine = !forThisInstance(natsMsg_GetSubject(m));
  }
  if (notMine) return;  // another instance answers
  const char* answer = nullptr;
  if (!ok) {
    answer = "refused: not a valid message";
  } else if (m_stopping.load() || !m_port->offer(entry)) {
    m_bus.drop(DropReason::ReceiveQueueFull,
               "mailbox of process " + std::to_string(m_procId) + " holds " + std::to_string(m_port->pending()) +
                   " unread messages (BUS_RECEIVE_QUEUE_MAX " + std::to_string(m_bus.settings().receiveQueueMax) + ")");
    answer = "refused: the mailbox is full";
  } else {
    ++m_bus.m_received;
    answer = "";
  }
  if (!reply.empty()) natsConnection_Publish(m_bus.m_conn->nats(), reply.c_str(), answer, static_cast<int>(std::strlen(answer)));
}

bool Binding::forThisInstance(const char* subject) const {
  Route r;
  uint16_t sp = 0, sd = 0;
  // A subject that does not parse is the receiver's to refuse (and count) when it reads the message.
  if (subject == nullptr || !parseSubject(m_bus.settings().prefix, subject, r, sp, sd)) return true;
  return (r.dstDeskId == 0 || r.dstDeskId == m_desk) && (r.dstProcHandle == 0 || r.dstProcHandle == m_handle);
}

bool Binding::ensureStream() {
  const BusSettings& s = m_bus.settings();
  jsCtx* js = m_bus.m_conn->jetStream();
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus st = js_GetStreamInfo(&si, js, m_stream.c_str(), nullptr, &jerr);
  if (st == NATS_OK) {
    jsStreamInfo_Destroy(si);
    return true;
  }
  if (st != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) return false;
  const std::string subjects = s.prefix + "." + std::to_string(m_procId) + ".>";
  const char* list[] = {subjects.c_str()};
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = m_stream.c_str();
  cfg.Subjects = list;
  cfg.SubjectsLen = 1;
  // Each message stays until every consumer that takes it acknowledged it (or it grew too old),
  // and a full stream refuses new ones rather than dropping unread ones.
  cfg.Retention = js_InterestPolicy;
  cfg.Discard = js_DiscardNew;
  cfg.MaxAge = s.keepSeconds * 1000000000ll;
  cfg.MaxBytes = s.streamMaxBytes;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = s.replicas;
  cfg.Duplicates = 120ll * 1000000000ll;
  st = js_AddStream(&si, js, &cfg, nullptr, &jerr);
  if (st == NATS_OK) {
    jsStreamInfo_Destroy(si);
    runLog(3, "ovixtaskmgr: made the stream " + m_stream + " for " + subjects);
    return true;
  }
  if (jerr == JSStreamNameExistErr) return true;  // another instance was quicker
  m_bus.m_log.line(1, "stream " + m_stream, "ovixtaskmgr: cannot make the stream " + m_stream + ": " + natsStatus_GetText(st) +
                                                 (jerr != 0 ? " (JetStream error " + std::to_string(jerr) + ")" : ""));
  return false;
}

bool Binding::attach(Consumer& c) {
  const BusSettings& s = m_bus.settings();
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = m_stream.c_str();
  so.ManualAck = true;
  so.Config.Durable = c.durable.c_str();
  so.Config.AckPolicy = js_AckExplicit;
  so.Config.AckWait = static_cast<int64_t>(s.ackWaitSeconds) * 1000000000ll;
  so.Config.MaxDeliver = -1;
  so.Config.MaxAckPending = 20000;
  so.Config.DeliverPolicy = js_DeliverAll;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus st = js_PullSubscribe(&c.sub, m_bus.m_conn->jetStream(), c.filter.c_str(), c.durable.c_str(), nullptr, &so, &jerr);
  if (st == NATS_OK) {
    c.attached = true;
    return true;
  }
  c.sub = nullptr;
  m_bus.m_log.line(1, "consumer " + c.durable, "ovixtaskmgr: cannot attach the consumer " + c.durable + " of " + m_stream + ": " +
                                                   natsStatus_GetText(st) + (jerr != 0 ? " (JetStream error " + std::to_string(jerr) + ")" : ""));
  return false;
}

void Binding::fetchLoop(const std::shared_ptr<Consumer>& c) {
  while (!m_stopping.load()) {
    if (c->sub == nullptr) {
      if (!m_bus.isConnected() || !ensureStream() || !attach(*c)) {
        sleepMs(250);
        continue;
      }
    }
    const std::size_t pending = m_port->pending();
    const std::size_t room = std::min(m_bus.settings().receiveQueueMax, kPrefetch);
    if (pending >= room) {
      sleepMs(2);
      continue;
    }
    natsMsgList list = {nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus st = natsSubscription_Fetch(&list, c->sub, static_cast<int>(room - pending), kFetchWaitMs, &jerr);
    if (st == NATS_TIMEOUT) continue;
    if (st != NATS_OK) {
      natsMsgList_Destroy(&list);
      sleepMs(100);  // disconnected: the connection comes back by itself
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* m = list.Msgs[i];
      list.Msgs[i] = nullptr;
      durableMessage(m, c);
    }
    natsMsgList_Destroy(&list);
  }
}

void Binding::durableMessage(natsMsg* m, const std::shared_ptr<Consumer>& c) {
  jsMsgMetaData* meta = nullptr;
  uint64_t seq = 0, delivered = 1;
  if (natsMsg_GetMetaData(&meta, m) == NATS_OK) {
    seq = meta->Sequence.Stream;
    delivered = meta->NumDelivered;
    jsMsgMetaData_Destroy(meta);
  }
  bool notMine = false;
  std::unique_ptr<CmdMSG> msg = accept(m, c->instance, notMine);
  if (!msg) {
    // Never for a handler, and never again: a malformed message is taken off the stream.
    if (notMine) {
      natsMsg_Ack(m, nullptr);
    } else {
      natsMsg_Term(m, nullptr);
    }
    natsMsg_Destroy(m);
    return;
  }
  auto& env = ovix_taskmgr::envelopeOf(msg.get());
  {
    std::lock_guard<std::mutex> g(c->lock);
    if (c->outstanding.count(seq) != 0) {
      // Still waiting in the mailbox or with its handler: the stream is told to wait longer.
      natsMsg_InProgress(m, nullptr);
      natsMsg_Destroy(m);
      return;
    }
    if (delivered > 1 && c->recent.count(env.msgId) != 0) {
      natsMsg_Ack(m, nullptr);  // handled already; its acknowledgement was lost
      natsMsg_Destroy(m);
      ++m_bus.m_duplicates;
      return;
    }
    c->outstanding.insert(seq);
  }
  env.redelivered = delivered > 1;
  if (env.redelivered) ++m_bus.m_redelivered;
  env.delivery = std::make_unique<JsDelivery>(m, c, seq, env.msgId);
  // A mailbox closing meanwhile frees it unread: handed back to the stream (JsDelivery).
  MailboxEntry entry(std::move(msg));
  if (!m_stopping.load() && m_port->offer(entry)) ++m_bus.m_received;
}

std::shared_ptr<Binding> Bus::bind(uint16_t procId, std::shared_ptr<MailboxPort> port) {
  if (!m_usable) {
    runLog(1, "ovixtaskmgr: the mailbox of process " + std::to_string(procId) + " receives nothing from the bus: " +
                  unusableWhy());
    return nullptr;
  }
  auto b = std::make_shared<Binding>(*this, procId, std::move(port));
  b->start();
  std::lock_guard<std::mutex> g(m_bindLock);
  m_bindings.insert(b);
  return b;
}

void Bus::unbind(const std::shared_ptr<Binding>& binding) {
  if (!binding) return;
  {
    std::lock_guard<std::mutex> g(m_bindLock);
    m_bindings.erase(binding);
  }
  binding->stop();
}

std::unique_ptr<CmdMSG> Bus::materialize(natsMsg* raw) {
  const char* subject = natsMsg_GetSubject(raw);
  WireEnvelope env;
  DropReason reason = DropReason::Malformed;
  std::string why;
  std::unique_ptr<CmdMSG> msg =
      decodeWire(m_settings.prefix, subject != nullptr ? subject : "", natsMsg_GetData(raw),
                 static_cast<std::size_t>(natsMsg_GetDataLength(raw)), headersOf(raw), m_settings.maxMessageBytes, env,
                 reason, why);
  if (!msg) {
    drop(reason, "received on " + shown(subject) + ": " + why);
    return nullptr;
  }
  fillEnvelope(msg.get(), env);
  return msg;
}

void Bus::fillEnvelope(CmdMSG* msg, WireEnvelope& env) {
  auto& e = ovix_taskmgr::envelopeOf(msg);
  e.fromBus = true;
  e.senderProcId = env.fromProcId;
  e.senderDeskId = env.fromDeskId;
  e.senderProcHandle = env.fromProcHandle;
  e.msgId = std::move(env.msgId);
  // Only an authenticating connection has the server vouch for who may send on a subject.
  if (env.unverified || !m_conn->authenticated()) {
    e.origin = OVIX_ORIGIN_BUS_UNVERIFIED;
  } else if (env.fromClient) {
    e.origin = OVIX_ORIGIN_CLIENT;
    e.sourceAddress = std::move(env.sourceAddress);
  } else {
    e.origin = OVIX_ORIGIN_SERVER;
  }
  e.scheme = std::move(env.credScheme);
  e.credential = std::move(env.credential);
}

bool Bus::waitReady(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  auto left = [&] { return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()); };
  if (!m_usable || !waitConnected(timeoutMs)) return false;
  for (;;) {
    std::vector<std::shared_ptr<Binding>> bindings;
    {
      std::lock_guard<std::mutex> g(m_bindLock);
      bindings.assign(m_bindings.begin(), m_bindings.end());
    }
    bool all = true;
    for (const auto& b : bindings) all = all && b->ready(left());
    if (all) return true;
    if (left() <= 0) return false;
    sleepMs(10);
  }
}

uint64_t Bus::libnatsDropped() {
  std::lock_guard<std::mutex> g(m_bindLock);
  uint64_t total = 0;
  for (const auto& b : m_bindings) total += b->libnatsDropped();
  return total;
}

}  // namespace detail
}  // namespace ovix_bus
