// The sending side of the bus: a message's wire form, publishing in the order handed over, the
// bounded queue while the bus is unreachable, and (durable) the window of messages whose stream
// has not answered yet, sent again after a failure under the same message id.
#include <sys/random.h>
#include <unistd.h>

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "bus_internal.h"

namespace ovix_bus {
namespace detail {

namespace {

// Messages sent to their streams and not yet answered; more wait in the queue.
constexpr std::size_t kWindow = 4096;
// A stream's answer not in by then: the message is sent again (the stream drops the copy it has).
constexpr auto kResendAfter = std::chrono::milliseconds(2000);
// A stream that answered "unavailable" (a cluster electing its leader) is asked again after this.
constexpr auto kRetryUnavailable = std::chrono::milliseconds(250);
// A stream nobody answers for (its cluster lost it for a while) is waited for this long before
// its messages are dropped as without a destination.
constexpr auto kNoStreamPatience = std::chrono::seconds(30);
// What the NATS headers of a message may take beyond its credential.
constexpr std::size_t kHeaderAllowance = 512;

uint64_t bootId() {
  uint64_t id = 0;
  if (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    id = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ (static_cast<uint64_t>(::getpid()) << 32);
  }
  return id;
}

std::string describe(const CmdMSG& msg) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "cmdCode %u to process %u (desk %u, handle %u)", msg.cmdCode, msg.dstProcId,
                msg.dstDeskId, msg.dstProcHandle);
  return buf;
}

}  // namespace

bool Bus::encode(CmdMSG* msg, const char* reply, OutItem& item) {
  static const uint64_t kBoot = bootId();
  auto& env = ovix_taskmgr::envelopeOf(msg);
  if (env.origin == OVIX_ORIGIN_UNKNOWN) env.origin = OVIX_ORIGIN_SERVER;
  const std::size_t dataBytes = msg->dataLen < env.capacity ? msg->dataLen : env.capacity;
  const std::size_t total = OvixCmdMSG::kHeaderSize + dataBytes;
  std::size_t limit = m_settings.maxMessageBytes;
  const int64_t serverMax = m_conn->maxPayload();
  const std::size_t headerRoom = kHeaderAllowance + env.credential.size() + env.scheme.size() + env.sourceAddress.size();
  if (serverMax > 0 && static_cast<std::size_t>(serverMax) < limit + headerRoom) {
    limit = static_cast<std::size_t>(serverMax) > headerRoom ? static_cast<std::size_t>(serverMax) - headerRoom : 0;
  }
  if (total > limit) {
    drop(DropReason::TooLarge, describe(*msg) + ": " + std::to_string(total) + " bytes, at most " + std::to_string(limit));
    return false;
  }
  const uint16_t me = OvixGetProcId(), desk = OvixGetDeskId(), handle = OvixGetProcHandle();
  // What stays the same from one message of a thread to the next is made once: the subject of the
  // last destination, the sender text and the first part of the message id.
  struct Texts {
    Route route;
    uint16_t me = 0, desk = 0, handle = 0;
    bool made = false;
    std::string subject, from, idPrefix;
  };
  thread_local Texts t;
  const Route route = routeOf(*msg);
  if (!t.made || t.me != me || t.desk != desk || t.handle != handle) {
    t.me = me, t.desk = desk, t.handle = handle;
    t.from = std::to_string(me) + "." + std::to_string(desk) + "." + std::to_string(handle);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%u-%u-%u-%016" PRIx64 "-", me, desk, handle, kBoot);
    t.idPrefix = prefix;
    t.made = false;
  }
  if (!t.made || t.route.dstProcId != route.dstProcId || t.route.queue != route.queue ||
      t.route.dstDeskId != route.dstDeskId || t.route.dstProcHandle != route.dstProcHandle) {
    t.route = route;
    t.subject = subjectOf(m_settings.prefix, route, me, desk);
    t.made = true;
  }
  char id[96];
  std::memcpy(id, t.idPrefix.data(), t.idPrefix.size());
  const auto end = std::to_chars(id + t.idPrefix.size(), id + sizeof id - 1, m_nextMsgSeq++).ptr;
  *end = '\0';

  // The header and the data lie one after the other in the message: its bytes are the payload.
  natsMsg* m = nullptr;
  natsStatus s = natsMsg_Create(&m, t.subject.c_str(), reply, reinterpret_cast<const char*>(msg), static_cast<int>(total));
  const char* from = t.from.c_str();
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kHdrVersion, "1");
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kHdrFrom, from);
  if (s == NATS_OK) s = natsMsgHeader_Set(m, kHdrMsgId, id);
  if (s == NATS_OK && msg->sessionEnd != 0) s = natsMsgHeader_Set(m, kHdrSessionEnd, "1");
  if (s == NATS_OK && env.origin == OVIX_ORIGIN_CLIENT) {
    s = natsMsgHeader_Set(m, kHdrOrigin, "client");
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kHdrSourceAddress, env.sourceAddress.c_str());
  }
  if (s == NATS_OK && env.origin == OVIX_ORIGIN_BUS_UNVERIFIED) s = natsMsgHeader_Set(m, kHdrOrigin, "unverified");
  if (s == NATS_OK && !env.scheme.empty()) {
    s = natsMsgHeader_Set(m, kHdrCredScheme, env.scheme.c_str());
    if (s == NATS_OK) s = natsMsgHeader_Set(m, kHdrToken, env.credential.c_str());
  }
  if (s != NATS_OK) {
    natsMsg_Destroy(m);
    drop(DropReason::Refused, describe(*msg) + ": cannot be encoded: " + natsStatus_GetText(s));
    return false;
  }
  item.msg = m;
  item.bytes = total;
  item.dstProcId = msg->dstProcId;
  return true;
}

bool Bus::admit(OutItem& item) {
  if (m_queue.size() >= m_settings.queueMax || m_queuedBytes + item.bytes > m_settings.queueMaxBytes) {
    const std::size_t n = m_queue.size();
    natsMsg_Destroy(item.msg);
    item.msg = nullptr;
    drop(DropReason::QueueFull, std::to_string(n) + " messages wait for the bus already (BUS_QUEUE_MAX " +
                                    std::to_string(m_settings.queueMax) + ", BUS_QUEUE_MAX_BYTES " +
                                    std::to_string(m_settings.queueMaxBytes) + ")");
    return false;
  }
  m_queuedBytes += item.bytes;
  m_queue.push_back(std::move(item));
  return true;
}

bool Bus::publishLocked(OutItem& item) {
  const natsStatus s = natsConnection_PublishMsg(m_conn->nats(), item.msg);
  if (s != NATS_OK) return false;  // the connection went away meanwhile: it waits in the queue
  if (m_settings.durable) {
    item.sentAt = Clock::now();
    m_inFlight.emplace(item.token, std::move(item));
  } else {
    natsMsg_Destroy(item.msg);
    item.msg = nullptr;
    ++m_sent;
  }
  return true;
}

bool Bus::canPublishLocked() const {
  return m_connected.load() && m_queue.empty() && !m_resendAll && (!m_settings.durable || m_inFlight.size() < kWindow);
}

void Bus::sendAsync(CmdMSG* msg) {
  std::unique_ptr<CmdMSG> owned(msg);
  if (!owned) return;
  if (!m_usable) {
    drop(DropReason::BusUnusable, describe(*owned) + ": " + unusableWhy());
    return;
  }
  OutItem item;
  std::string reply;
  if (m_settings.durable) {
    item.token = m_nextToken++;
    reply = m_inbox + "." + std::to_string(item.token);
  }
  if (!encode(owned.get(), reply.empty() ? nullptr : reply.c_str(), item)) return;
  owned.reset();
  std::lock_guard<std::mutex> g(m_outLock);
  if (canPublishLocked() && publishLocked(item)) return;
  if (admit(item)) m_outChanged.notify_all();
}

int Bus::outSend(CmdMSG* msg) {
  std::unique_ptr<CmdMSG> owned(msg);
  if (!owned) return 0;
  if (!m_usable) {
    drop(DropReason::BusUnusable, describe(*owned) + ": " + unusableWhy());
    return 0;
  }
  const std::string what = describe(*owned);
  OutItem item;
  std::string reply;
  if (m_settings.durable) {
    item.token = m_nextToken++;
    reply = m_inbox + "." + std::to_string(item.token);
    item.waiter = std::make_shared<Waiter>();
  }
  if (!encode(owned.get(), reply.empty() ? nullptr : reply.c_str(), item)) return 0;
  owned.reset();

  if (!m_settings.durable) {
    // Asked of the receiving process itself: it answers once the message is in its mailbox.
    {
      std::lock_guard<std::mutex> g(m_outLock);
      if (!canPublishLocked()) {
        if (!admit(item)) return 0;
        m_outChanged.notify_all();
        return 1;
      }
    }
    natsMsg* answer = nullptr;
    const natsStatus s = natsConnection_RequestMsg(&answer, m_conn->nats(), item.msg, m_settings.sendTimeoutMs);
    int result = 0;
    if (s == NATS_OK) {
      const int n = natsMsg_GetDataLength(answer);
      const std::string text(natsMsg_GetData(answer) != nullptr ? natsMsg_GetData(answer) : "",
                             static_cast<std::size_t>(n < 200 ? n : 200));
      // An empty answer is the receiving process's; a receiver with BUS_DURABLE=on has its stream
      // answer for it, which took the message unless it says otherwise.
      if (n == 0 || (text.rfind("{\"stream\"", 0) == 0 && text.find("\"error\"") == std::string::npos)) {
        ++m_sent;
        result = 1;
      } else {
        drop(DropReason::Refused, what + ": the receiving process refused it: " + text);
      }
      natsMsg_Destroy(answer);
    } else if (s == NATS_NO_RESPONDERS) {
      drop(DropReason::NoDestination, what + ": no process receives it");
    } else if (s == NATS_TIMEOUT) {
      drop(DropReason::Unanswered, what + ": no answer in " + std::to_string(m_settings.sendTimeoutMs) + " ms");
    } else {
      // Lost the connection on the way: it goes out when the bus is back.
      std::lock_guard<std::mutex> g(m_outLock);
      if (!admit(item)) return 0;
      m_outChanged.notify_all();
      return 1;
    }
    natsMsg_Destroy(item.msg);
    return result;
  }

  std::shared_ptr<Waiter> waiter = item.waiter;
  {
    std::lock_guard<std::mutex> g(m_outLock);
    if (!(canPublishLocked() && publishLocked(item))) {
      if (!admit(item)) return 0;
      m_outChanged.notify_all();
    }
  }
  // Connected: the stream's answer decides. Not connected, or no answer yet: it is in our hands
  // and goes out (again) when it can.
  std::unique_lock<std::mutex> w(waiter->lock);
  if (!m_connected.load()) return 1;
  waiter->changed.wait_for(w, std::chrono::milliseconds(m_settings.sendTimeoutMs), [&] { return waiter->done; });
  return waiter->done ? waiter->result : 1;
}

void Bus::settle(OutItem& item, int result) {
  natsMsg_Destroy(item.msg);
  item.msg = nullptr;
  if (item.waiter) {
    {
      std::lock_guard<std::mutex> g(item.waiter->lock);
      item.waiter->done = true;
      item.waiter->result = result;
    }
    item.waiter->changed.notify_all();
  }
}

void Bus::pubAckHandler(natsConnection*, natsSubscription*, natsMsg* reply, void* closure) {
  static_cast<Bus*>(closure)->onPubAck(reply);
  natsMsg_Destroy(reply);
}

void Bus::onPubAck(natsMsg* reply) {
  const char* subject = natsMsg_GetSubject(reply);
  const char* dot = subject != nullptr ? std::strrchr(subject, '.') : nullptr;
  if (dot == nullptr) return;
  const uint64_t token = std::strtoull(dot + 1, nullptr, 10);
  const int n = natsMsg_GetDataLength(reply);
  const std::string data(natsMsg_GetData(reply) != nullptr ? natsMsg_GetData(reply) : "", static_cast<std::size_t>(n));
  std::unique_lock<std::mutex> g(m_outLock);
  auto it = m_inFlight.find(token);
  if (it == m_inFlight.end()) return;  // answered before (an answer to a copy sent again)
  OutItem& item = it->second;
  int result = 1;
  DropReason reason = DropReason::Refused;
  std::string why;
  if (natsMsg_IsNoResponders(reply)) {
    // No stream, or none reachable just now (a cluster's server went): the drain thread asks.
    item.checkStream = true;
    if (item.noStreamSince == Clock::time_point{}) item.noStreamSince = Clock::now();
    g.unlock();
    m_outChanged.notify_all();
    return;
  } else if (data.find("\"error\"") != std::string::npos) {
    if (data.find("\"code\":503") != std::string::npos) {
      // The stream is there but cannot take it now (its cluster is electing a leader): ask again.
      item.sentAt = Clock::now() - kResendAfter + kRetryUnavailable;
      return;
    }
    result = 0;
    const std::size_t d = data.find("\"description\":\"");
    why = "the stream refused it: " +
          (d != std::string::npos ? data.substr(d + 15, data.find('"', d + 15) - d - 15).substr(0, 200) : data.substr(0, 200));
  }
  OutItem done = std::move(item);
  m_inFlight.erase(it);
  if (result == 1) ++m_sent;
  g.unlock();
  m_outChanged.notify_all();
  if (result == 0) drop(reason, why);
  settle(done, result);
}

int Bus::streamExists(uint16_t procId) {
  const Clock::time_point now = Clock::now();
  auto known = m_streamKnown.find(procId);
  if (known != m_streamKnown.end() && now - known->second.second < std::chrono::seconds(1)) return known->second.first;
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const natsStatus s = js_GetStreamInfo(&si, m_conn->jetStream(), streamName(m_settings.prefix, procId).c_str(), nullptr, &jerr);
  if (si != nullptr) jsStreamInfo_Destroy(si);
  const int answer = s == NATS_OK ? 1 : (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr) ? 0 : -1;
  m_streamKnown[procId] = {answer, now};
  return answer;
}

void Bus::checkStreamsLocked(std::unique_lock<std::mutex>& lock) {
  std::set<uint16_t> asked;
  for (const auto& entry : m_inFlight) {
    if (entry.second.checkStream) asked.insert(entry.second.dstProcId);
  }
  if (asked.empty()) return;
  lock.unlock();  // the question goes to the server
  std::map<uint16_t, int> answers;
  for (uint16_t p : asked) answers[p] = streamExists(p);
  lock.lock();
  const Clock::time_point now = Clock::now();
  std::vector<OutItem> gone;
  for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
    OutItem& item = it->second;
    auto a = answers.find(item.dstProcId);
    if (!item.checkStream || a == answers.end()) {
      ++it;
      continue;
    }
    if (a->second == 0 || (a->second < 0 && now - item.noStreamSince > kNoStreamPatience)) {
      gone.push_back(std::move(item));
      it = m_inFlight.erase(it);
      continue;
    }
    item.checkStream = false;
    item.sentAt = now - kResendAfter + kRetryUnavailable;  // there, or not known: asked again soon
    ++it;
  }
  if (gone.empty()) return;
  lock.unlock();
  m_outChanged.notify_all();
  for (OutItem& item : gone) {
    drop(DropReason::NoDestination, "no stream keeps the messages of process " + std::to_string(item.dstProcId) +
                                        " (it never opened its mailbox with BUS_DURABLE=on)");
    settle(item, 0);
  }
  lock.lock();
}

void Bus::drainLoop() {
  std::unique_lock<std::mutex> g(m_outLock);
  for (;;) {
    m_outChanged.wait_for(g, std::chrono::milliseconds(100), [this] {
      return m_connected.load() && (m_resendAll || (!m_queue.empty() && (!m_settings.durable || m_inFlight.size() < kWindow)));
    });
    if (!m_connected.load()) continue;
    if (m_settings.durable) checkStreamsLocked(g);
    if (m_settings.durable && !m_inFlight.empty()) {
      // In the order first sent; the stream keeps one copy of each message id.
      const Clock::time_point now = Clock::now();
      bool all = true;
      for (auto& entry : m_inFlight) {
        OutItem& item = entry.second;
        if (item.checkStream || (!m_resendAll && now - item.sentAt < kResendAfter)) continue;
        if (natsConnection_PublishMsg(m_conn->nats(), item.msg) != NATS_OK) {
          all = false;
          break;
        }
        item.sentAt = now;
      }
      if (all) m_resendAll = false;
    }
    // In bounded runs, so that the stream's answers are taken in between.
    for (int n = 0; n < 256 && !m_queue.empty() && m_connected.load(); ++n) {
      if (m_settings.durable && m_inFlight.size() >= kWindow) break;
      OutItem item = std::move(m_queue.front());
      m_queue.pop_front();
      m_queuedBytes -= item.bytes;
      if (!publishLocked(item)) {
        m_queuedBytes += item.bytes;
        m_queue.push_front(std::move(item));
        break;
      }
    }
    m_outChanged.notify_all();  // flush() waits for an empty queue
  }
}

bool Bus::flush(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  {
    std::unique_lock<std::mutex> g(m_outLock);
    if (!m_outChanged.wait_until(g, deadline, [this] { return m_queue.empty() && m_inFlight.empty(); })) return false;
  }
  if (!m_usable || !m_connected.load()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return natsConnection_FlushTimeout(m_conn->nats(), left > 0 ? left : 1) == NATS_OK;
}

}  // namespace detail
}  // namespace ovix_bus
