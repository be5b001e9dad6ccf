// The process's bus: made from the settings at the first use, its connection's state, its
// counters and its rate-limited run-log lines.
#include <sys/random.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bus_internal.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace ovix_bus {
namespace detail {

namespace {

exam::CDebugKit& busLog() {
  static auto* kit = new exam::CDebugKit("", "", "");  // logs until the very end of the process
  return *kit;
}

}  // namespace

// Every line of the bus goes through here. It takes no lock of the bus, and the callers in this
// code release theirs first, so slow log output does not hold up senders or libnats' callbacks.
void runLog(int level, const std::string& text) { busLog().RunLog(text, static_cast<char>(level), std::string()); }

// Writes at most one line a second for each reason and counts the rest. With five calls for one
// reason within a second, the first is written and four are counted; the next call after that
// second first reports the four, then writes its own text. A count stays unreported until another
// line with the same reason comes.
void RateLimitedLog::line(int level, const std::string& reason, const std::string& text) {
  const Clock::time_point now = Clock::now();
  uint64_t suppressed = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    Budget& b = m_budgets[reason];
    // A default time point marks a reason seen for the first time, so its first line is written
    // whatever the clock reads.
    if (b.since != Clock::time_point{} && now - b.since < std::chrono::seconds(1)) {
      ++b.suppressed;
      return;
    }
    suppressed = b.suppressed;
    b.since = now;
    b.suppressed = 0;
  }
  if (suppressed > 0) {
    runLog(level, "ovixtaskmgr: " + std::to_string(suppressed) + " similar lines suppressed (" + reason + ")");
  }
  runLog(level, text);
}

Bus::Bus(const BusSettings& settings, bool usable, const std::string& why)
    : m_settings(settings), m_usable(usable), m_unusableWhy(why) {}

// Returns null when the settings do not enable the bus. When they enable it but cannot be used, a
// Bus still comes back, marked unusable, so callers do not mistake a bad configuration for
// in-process delivery. The first caller runs start() while other threads wait here; nothing
// start() calls on that thread may call instance() again, because the static is still being
// initialised.
Bus* Bus::instance() {
  // Never destroyed: senders and receivers on other threads may still run while the process exits.
  static Bus* const bus = []() -> Bus* {
    BusSettings s;
    bool enabled = false;
    std::string why;
    const bool ok = readBusSettings(VokGetSettingsFile(), s, enabled, why);
    if (!enabled) return nullptr;
    Bus* b = new Bus(s, ok, ok ? std::string() : "settings.cfg: " + why);
    b->start();
    return b;
  }();
  return bus;
}

// Opens the connection, subscribes to the stream's answers when durable, and starts the drain
// thread last. A failure on the way marks the bus unusable and returns before that thread exists.
void Bus::start() {
  if (m_usable) {
    ConnectionEvents events;
    // These handlers may run before open() returns: it calls connected itself once the first
    // attempt succeeds, and libnats calls them on its own threads. So m_conn may still be empty
    // when they run, and they must not rely on it.
    events.connected = [this](const std::string& url) { onConnected(url); };
    events.disconnected = [this] { onDisconnected(); };
    events.error = [this](const std::string& text) { onError(text); };
    events.closed = [this](const std::string& text) { onClosed(text); };
    std::string why;
    char name[64];
    std::snprintf(name, sizeof name, "ovix %u.%u.%u", OvixGetProcId(), OvixGetDeskId(), OvixGetProcHandle());
    BusSettings settings = m_settings;
    // Set on a copy, so m_settings keeps what was read. With prefix "p" and process id 12 the
    // replies arrive under "_INBOX.p.12".
    settings.inboxPrefix = "_INBOX." + m_settings.prefix + "." + std::to_string(OvixGetProcId());
    m_conn = Connection::open(settings, name, std::move(events), m_settings.durable, why);
    if (!m_conn) {
      std::lock_guard<std::mutex> g(m_stateLock);
      m_usable = false;
      m_unusableWhy = why;
    }
  }
  if (!m_usable) {
    runLog(1, "ovixtaskmgr: the bus cannot be used, messages are dropped: " + unusableWhy());
    return;
  }
  if (m_settings.durable) {
    // Under this connection's own reply prefix: "_INBOX.<unique>" becomes "<prefix>.<unique>".
    natsInbox* inbox = nullptr;
    if (natsInbox_Create(&inbox) == NATS_OK) {
      const std::string made = inbox;
      // The part from the first dot on is the unique one: "_INBOX.abc" yields ".abc", so prefix
      // "p" and process id 12 give "_INBOX.p.12.abc". The wildcard subscription below matches one
      // more token after it.
      m_inbox = "_INBOX." + m_settings.prefix + "." + std::to_string(OvixGetProcId()) + made.substr(made.find('.'));
      natsInbox_Destroy(inbox);
    }
    const std::string acks = m_inbox + ".*";
    if (natsConnection_Subscribe(&m_ackSub, m_conn->nats(), acks.c_str(), &Bus::pubAckHandler, this) != NATS_OK) {
      {
        std::lock_guard<std::mutex> g(m_stateLock);
        m_usable = false;
        m_unusableWhy = "cannot subscribe to the stream's answers";
      }
      runLog(1, "ovixtaskmgr: the bus cannot be used, messages are dropped: cannot subscribe to the stream's answers");
      return;
    }
    // Minus one lifts libnats' limits on pending messages and bytes. With the default limits, a
    // burst of answers could be discarded as from a slow consumer, and the messages they belong to
    // would go unanswered.
    natsSubscription_SetPendingLimits(m_ackSub, -1, -1);
  }
  // front() needs at least one server; open() refuses an empty list, so a bus that got this far
  // has one. Three servers are logged as the first "and 2 more".
  runLog(3, std::string("ovixtaskmgr: bus ") + (m_settings.durable ? "(durable) " : "") + "on " + m_settings.urls.front() +
                (m_settings.urls.size() > 1 ? " and " + std::to_string(m_settings.urls.size() - 1) + " more" : ""));
  // The thread is detached and uses this for as long as it runs, which holds because the Bus is
  // never destroyed.
  m_drainThread = std::thread([this] { drainLoop(); });
  m_drainThread.detach();
}

// Runs for the first connection as well as for later ones. The state lock and the queue lock are
// taken one after the other, never nested, and both are free again before the log line is written.
void Bus::onConnected(const std::string& url) {
  const bool again = m_reconnects.load() > 0 || m_sent.load() > 0 || m_received.load() > 0;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    // Changed under the lock although it is atomic: a waiter that has just tested it in
    // waitConnected() could otherwise miss the notification and sleep until its timeout.
    m_connected = true;
  }
  m_stateChanged.notify_all();
  std::size_t waiting = 0;
  {
    std::lock_guard<std::mutex> g(m_outLock);
    // The stream's answers to what was in flight may be lost with the old connection: send it again
    // (the stream keeps one copy of each message id).
    if (!m_inFlight.empty()) m_resendAll = true;
    waiting = m_queue.size() + m_inFlight.size();
  }
  m_outChanged.notify_all();
  if (again) ++m_reconnects;
  runLog(1, std::string("ovixtaskmgr: bus ") + (again ? "reconnected to " : "connected to ") + url +
                (waiting > 0 ? ", " + std::to_string(waiting) + " messages to send" : ""));
}

void Bus::onDisconnected() {
  bool was = false;
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    // The exchange tells whether this call ended the connection. A closed connection reports a
    // disconnect too, and one that follows an earlier disconnect writes no second line.
    was = m_connected.exchange(false);
  }
  m_stateChanged.notify_all();
  if (was) {
    runLog(1, "ovixtaskmgr: bus disconnected; messages wait (at most " + std::to_string(m_settings.queueMax) +
                  " or " + std::to_string(m_settings.queueMaxBytes) + " bytes)");
  }
}

// The end of the connection for good, unlike onDisconnected(), after which messages wait. The bus
// is marked unusable first, then whatever waited is taken out and settled.
void Bus::onClosed(const std::string& text) {
  {
    std::lock_guard<std::mutex> g(m_stateLock);
    m_unusableWhy = "the bus connection was closed: " + text;
    m_usable = false;
    m_connected = false;
  }
  m_stateChanged.notify_all();
  // Nothing waiting can go out any more: it is dropped, and so is every later message.
  std::deque<OutItem> queued;
  // Both containers are swapped out under the lock, so that logging and settling, which may take
  // long with a full queue, run without blocking threads that need m_outLock.
  std::map<uint64_t, OutItem> inFlight;
  {
    std::lock_guard<std::mutex> g(m_outLock);
    queued.swap(m_queue);
    inFlight.swap(m_inFlight);
    m_queuedBytes = 0;
  }
  m_outChanged.notify_all();
  runLog(1, "ovixtaskmgr: the bus connection was closed (" + text + "); messages are dropped from now on");
  const std::size_t n = queued.size() + inFlight.size();
  if (n > 0) drop(DropReason::BusUnusable, std::to_string(n) + " messages waited: the bus connection was closed", n);
  for (OutItem& item : queued) settle(item, 0);
  for (auto& entry : inFlight) settle(entry.second, 0);
}

void Bus::onError(const std::string& text) {
  // The server refuses what this process's user may not send (posing as another process): the
  // messages to that subject are dropped rather than sent again and again.
  const std::string marker = "Permissions Violation for Publish to ";
  // Searched for anywhere in the text, because the connection layer puts the status text in front
  // of the server's message.
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) {
    m_log.line(1, "bus error", "ovixtaskmgr: bus: " + text);
    return;
  }
  std::string subject = text.substr(at + marker.size());
  // Takes the subject out of its quotes: in "a.b" with its quotes the closing one is at index 4,
  // so three characters from index 1 are kept. Without a closing quote the rest of the text is
  // kept.
  if (!subject.empty() && subject.front() == '"') subject = subject.substr(1, subject.find('"', 1) - 1);
  std::vector<OutItem> refused;
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> g(m_outLock);
    for (auto it = m_inFlight.begin(); it != m_inFlight.end();) {
      const char* s = natsMsg_GetSubject(it->second.msg);
      if (s != nullptr && subject == s) {
        // The item is moved out before its entry is erased, and erase() returns the next iterator,
        // so the walk stays valid.
        refused.push_back(std::move(it->second));
        it = m_inFlight.erase(it);
      } else {
        ++it;
      }
    }
    // Durable: the messages in flight to that subject (later refusals find them gone). Core: the
    // server refuses each message on its own. Counted before they leave the flight as seen by
    // flush(): whoever finds nothing in flight finds them among the dropped.
    count = m_settings.durable ? refused.size() : 1;
    m_dropped[static_cast<int>(DropReason::Refused)] += count;
  }
  const std::string why = "the bus server does not let this process send on " + subject.substr(0, 120) +
                          " (is PROC_ID or DESK_ID that of BUS_CREDENTIALS' user?)";
  // logDrop() and not drop(): the count was already added under the lock, and drop() would add it
  // a second time.
  if (count > 0) logDrop(DropReason::Refused, why);
  for (OutItem& item : refused) settle(item, 0);
  m_outChanged.notify_all();
}

// Returns at once when already connected, and false when the timeout passes first. It does not
// look at m_usable; the free function of the same name tests that beforehand, so that an unusable
// bus does not cost its caller the whole timeout.
bool Bus::waitConnected(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_stateLock);
  return m_stateChanged.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_connected.load(); });
}

// Counts every message but lets the log line through the rate limit of its reason, so the counters
// stay exact when lines are suppressed. One call may stand for many messages, as when the
// connection closes with a full queue.
void Bus::drop(DropReason reason, const std::string& text, uint64_t count) {
  m_dropped[static_cast<int>(reason)] += count;
  logDrop(reason, text);
}

void Bus::logDrop(DropReason reason, const std::string& text) {
  m_log.line(1, dropReasonName(reason), "ovixtaskmgr: message dropped (" + std::string(dropReasonName(reason)) + "): " + text);
}

// The atomics are read one by one, so during traffic the totals may belong to slightly different
// moments.
BusCounters Bus::counters() const {
  BusCounters c;
  c.enabled = true;
  c.durable = m_settings.durable;
  c.connected = m_connected.load();
  c.sent = m_sent.load();
  c.received = m_received.load();
  c.redelivered = m_redelivered.load();
  c.duplicates = m_duplicates.load();
  c.reconnects = m_reconnects.load();
  for (int i = 0; i < static_cast<int>(DropReason::Count); ++i) c.dropped[i] = m_dropped[i].load();
  // Added on top of the bus's own count for this reason: 3 counted here and 2 reported by
  // libnatsDropped() show as 5.
  c.dropped[static_cast<int>(DropReason::ReceiveQueueFull)] += const_cast<Bus*>(this)->libnatsDropped();
  // Held for both sizes, so that they describe the same moment.
  std::lock_guard<std::mutex> g(const_cast<std::mutex&>(m_outLock));
  c.queued = m_queue.size();
  c.inFlight = m_inFlight.size();
  return c;
}

}  // namespace detail

using detail::Bus;

BusCounters busCounters() {
  Bus* b = Bus::instance();
  return b != nullptr ? b->counters() : BusCounters();
}

// All values come from one busCounters() call. Entries that share a name must stay next to each
// other, because busMetricsText() starts a new family whenever the name changes.
std::vector<BusMetric> busMetrics() {
  const BusCounters c = busCounters();
  std::vector<BusMetric> m = {
      {"fm_bus_messages_sent_total", "Messages handed to the bus (durable: stored in their stream).", true, nullptr, c.sent},
      {"fm_bus_messages_received_total", "Messages delivered from the bus into a mailbox.", true, nullptr, c.received},
      {"fm_bus_messages_redelivered_total", "Messages delivered again after a crash or a lost acknowledgement.", true,
       nullptr, c.redelivered},
      {"fm_bus_messages_duplicate_total", "Messages received again after they were handled, and dropped.", true, nullptr,
       c.duplicates},
  };
  // One entry for each reason, zeros included, so a series exists before its first drop.
  for (int i = 0; i < static_cast<int>(DropReason::Count); ++i) {
    m.push_back({"fm_bus_messages_dropped_total", "Messages dropped, by reason.", true,
                 dropReasonName(static_cast<DropReason>(i)), c.dropped[i]});
  }
  m.push_back({"fm_bus_queue_waiting", "Messages waiting for the bus to be reachable.", false, nullptr, c.queued});
  m.push_back({"fm_bus_in_flight", "Messages sent to a stream whose acknowledgement is not in yet.", false, nullptr, c.inFlight});
  m.push_back({"fm_bus_reconnects_total", "Connections made again after the bus was lost.", true, nullptr, c.reconnects});
  m.push_back({"fm_bus_connected", "1 while connected to a bus server.", false, nullptr, c.connected ? 1u : 0u});
  return m;
}

// Renders the metrics in the Prometheus text format. HELP and TYPE are written once per family:
// the drop reasons share one name, so only the first of them writes the two header lines, and each
// adds its own reason label.
std::string busMetricsText() {
  std::string out;
  const char* family = "";
  for (const BusMetric& m : busMetrics()) {
    if (std::strcmp(m.name, family) != 0) {
      family = m.name;
      out += std::string("# HELP ") + m.name + " " + m.help + "\n# TYPE " + m.name + (m.counter ? " counter\n" : " gauge\n");
    }
    out += m.name;
    if (m.reason != nullptr) out += std::string("{reason=\"") + m.reason + "\"}";
    out += " " + std::to_string(m.value) + "\n";
  }
  return out;
}

// True means the settings ask for the bus, not that it works: an unusable bus also returns true,
// with the cause in why. An empty why means usable. When the bus is not enabled, why is left
// untouched.
bool busEnabled(std::string* why) {
  Bus* b = Bus::instance();
  if (b == nullptr) return false;
  if (why != nullptr) *why = b->usable() ? std::string() : b->unusableWhy();
  return true;
}

bool waitConnected(int timeoutMs) {
  Bus* b = Bus::instance();
  return b != nullptr && b->usable() && b->waitConnected(timeoutMs);
}

bool waitReady(int timeoutMs) {
  Bus* b = Bus::instance();
  return b != nullptr && b->waitReady(timeoutMs);
}

// Without a bus nothing can be waiting, so this succeeds at once, whereas waitConnected() and
// waitReady() return false in that case.
bool flush(int timeoutMs) {
  Bus* b = Bus::instance();
  return b == nullptr || b->flush(timeoutMs);
}

// Fills the three ids only for a message that came over the bus. For a null message or one
// delivered within the process it returns false and leaves them as they were, so callers must test
// the result before reading them.
bool senderOf(const CmdMSG* msg, uint16_t& procId, uint16_t& deskId, uint16_t& procHandle) {
  if (msg == nullptr) return false;
  const auto& env = ovix_taskmgr::envelopeOf(msg);
  if (!env.fromBus) return false;
  procId = env.senderProcId;
  deskId = env.senderDeskId;
  procHandle = env.senderProcHandle;
  return true;
}

std::string messageIdOf(const CmdMSG* msg) { return msg != nullptr ? ovix_taskmgr::envelopeOf(msg).msgId : std::string(); }

bool isRedelivered(const CmdMSG* msg) { return msg != nullptr && ovix_taskmgr::envelopeOf(msg).redelivered; }

}  // namespace ovix_bus
