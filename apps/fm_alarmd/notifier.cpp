// Remote-notify plug-ins: loading, and a thread per registration feeding it from its cursor.
#include "notifier.h"

#include <ace/DLL.h>
#include <prometheus/metric_family.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "alarm_json.h"
#include "alarmd_log.h"
#include "fm_trapfaultapi/dalv_tools.h"

namespace fmalarm {

namespace {

// The first pause after a failed plug-in call and after a database error; each of the two doubles
// on its own from here.
constexpr std::chrono::milliseconds kFirstBackOff{200};
constexpr std::chrono::milliseconds kStandbyWait{200};   // how often a standby's registration looks again
constexpr std::chrono::milliseconds kIdleWait{500};      // longest wait for a new change
constexpr long long kFailureLineEvery = 60;             // seconds between lines of one failure going on

long long nowUtc() { return static_cast<long long>(std::time(nullptr)); }

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two equal rows differ in the ordinal alone: the second of plug-in a.so with condition c reads
// "remote-notify plug-in a.so [c] #2".
std::string registrationName(const NotifyKey& k) {
  return "remote-notify plug-in " + k.plugin + " [" + k.condition + "]" +
         (k.ordinal > 1 ? " #" + std::to_string(k.ordinal) : "");
}

// The pointer is good only as long as `s` lives unchanged; the callers pass texts held by the
// Batch.
const char* textOrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// A time of 0 means that the moment has not come (not cleared, not acknowledged) and gives null
// texts. Without `withNe` the network element's local text and its dst value are left out, as the
// moment was not taken from the element.
fmnotify::NotifyTime notifyTime(const OccurTime& t, const OccurrenceTexts& texts, bool withNe) {
  if (t.utc == 0) return {0, nullptr, nullptr, nullptr, 0};
  return {t.utc, textOrNull(texts.utc), textOrNull(texts.serverLocal), withNe ? textOrNull(texts.neLocal) : nullptr,
          withNe ? t.dst : 0};
}

// The records of one call and the texts they point into.
class Batch {
public:
  // Both vectors get their full size first and are not resized later: moving a short string would
  // move its characters and leave the records' pointers dangling. The records also point into
  // `rows`, which must outlive the batch.
  explicit Batch(const std::vector<ChangeRow>& rows) : m_texts(rows.size()), m_records(rows.size()) {
    for (std::size_t i = 0; i < rows.size(); ++i) fill(rows[i], m_texts[i], m_records[i]);
  }
  const fmnotify::NotifyRecord* records() const { return m_records.data(); }

private:
  struct Texts {
    std::string json;
    OccurrenceTexts first, last, cleared, acked;
  };

  static void fill(const ChangeRow& c, Texts& t, fmnotify::NotifyRecord& r) {
    const AlarmRow& a = c.alarm;
    t.json = dumpJson(changeJson(c));
    t.first = occurrenceTexts(a.first);
    t.last = occurrenceTexts(a.last);
    t.cleared = occurrenceTexts(a.clear);
    t.acked = occurrenceTexts(OccurTime{a.ackUtc, 0, 0});
    r = fmnotify::NotifyRecord{};
    // Tells the plug-in how large a record this program was built with.
    r.size = sizeof(fmnotify::NotifyRecord);
    r.changeSeq = c.seq;
    r.changeKind = c.kind.c_str();
    r.changeUtc = c.at;
    r.alarmRef = a.ref;
    r.devId = a.devId;
    r.devType = a.devType;
    r.alarmId = a.alarmId;
    // Unlike the texts of the times, these strings are passed even when empty, so a plug-in gets
    // "" here and not a null pointer.
    r.name = a.name.c_str();
    r.level = a.level;
    r.category = a.category;
    r.type = a.type;
    r.status = a.status;
    r.neFdn = a.neFdn.c_str();
    r.fdn = a.fdn.c_str();
    r.repeatCount = a.count;
    r.first = notifyTime(a.first, t.first, true);
    r.last = notifyTime(a.last, t.last, true);
    // A notice's clear carries its NE time; an operator's is the server's own moment.
    r.cleared = notifyTime(a.clear, t.cleared, a.clearSeq != 0);
    r.clearNoticeSeq = a.clearSeq;
    r.clearedBy = a.clearedBy.c_str();
    r.acknowledged = notifyTime(OccurTime{a.ackUtc, 0, 0}, t.acked, false);
    r.ackedBy = a.ackedBy.c_str();
    r.reason = a.reason.c_str();
    r.relatedRef = a.relatedRef;
    r.fieldText = a.fieldText.c_str();
    r.extendInfo = a.extendInfo.c_str();
    r.sourceIp = a.sourceIp.c_str();
    r.receiverId = a.receiverId.c_str();
    r.json = t.json.c_str();
    r.jsonLength = t.json.size();
  }

  std::vector<Texts> m_texts;
  std::vector<fmnotify::NotifyRecord> m_records;
};

}  // namespace

// ---- Notifier ----

Notifier::Notifier(NotifyKey key, fmnotify::NotifyFunc func, AlarmQuery condition, std::vector<NotifyKey> siblings,
                   const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed, ProcessingRole role)
    : m_key(std::move(key)),
      m_name(registrationName(m_key)),
      m_func(func),
      m_condition(std::move(condition)),
      m_siblings(std::move(siblings)),
      m_settings(settings),
      m_feed(feed),
      m_role(std::move(role)),
      m_cancel(std::make_shared<SACancelToken>()),
      m_store(db, m_cancel),
      m_backOff(kFirstBackOff) {
  // Set once here, so that stats() can name the registration before its thread has run.
  m_stats.key = m_key;
  // Fault-test seam: a pause between a call's return and its cursor's move, so that a kill from
  // outside lands there rather than by luck.
  if (const char* pause = std::getenv("FM_ALARMD_NOTIFY_PAUSE_MS")) m_pauseMs = std::min(1000, std::max(0, std::atoi(pause)));
}

// stop() may run twice, here and from NotifyManager: the second time the thread is no longer
// joinable.
Notifier::~Notifier() { stop(); }

void Notifier::start() { m_thread = std::thread([this] { run(); }); }

void Notifier::stop() {
  {
    // The flag is set under the lock that pause() waits with. Otherwise stop() could set it and
    // notify between pause()'s test and its sleep, and the thread would sleep out the whole
    // back-off.
    std::lock_guard<std::mutex> g(m_waitLock);
    m_stop.store(true);
  }
  m_cancel->cancel();
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

// Returns at once when stop() came first, since wait_for tests the flag before it sleeps.
bool Notifier::pause(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(m_waitLock);
  m_wake.wait_for(g, wait, [this] { return m_stop.load(); });
  return !m_stop.load();
}

NotifierStats Notifier::stats() const {
  NotifierStats s;
  {
    std::lock_guard<std::mutex> g(m_statsLock);
    s = m_stats;
  }
  s.cursor = m_cursor.load();
  // The cursor is read before the newest change, and both may move in between, so the difference
  // is kept from going below 0. A standby or a cursor not read yet shows no lag.
  s.lag = s.cursor >= 0 && m_role.active() ? std::max(0LL, m_feed.latest() - s.cursor) : 0;
  return s;
}

// The database first, then memory: when the store throws, m_cursor keeps its old value, floor()
// does not promise more than was stored, and the same changes are read again.
void Notifier::advance(long long seq) {
  m_store.advance(m_key, seq, nowUtc());
  m_cursor.store(seq);
}

void Notifier::failed(const std::vector<ChangeRow>& rows, unsigned int delivered, const std::string& why) {
  const long long now = nowUtc();
  long long inRow = 0;
  {
    std::lock_guard<std::mutex> g(m_statsLock);
    ++m_stats.failures;
    m_stats.lastError = why;
    inRow = ++m_failedSince;
  }
  // The first failure of a run of them, then one line a minute while it goes on.
  if (inRow == 1 || now - m_loggedFailureAt >= kFailureLineEvery) {
    m_loggedFailureAt = now;
    logLine(1, m_name + ": changes " + std::to_string(rows[delivered].seq) + " to " + std::to_string(rows.back().seq) +
                   " not delivered (" + std::to_string(inRow) + " failed call" + (inRow == 1 ? "" : "s") +
                   " in a row): " + (why.empty() ? "no reason given" : why) + "; they are given again");
  }
}

void Notifier::round() {
  // -1 at the first round and after each spell as standby. The start is then taken from the
  // database, with activeFrom() handed over for a registration that has no cursor yet.
  if (m_cursor.load() < 0) {
    const long long from = m_store.openCursor(m_key, m_siblings, m_role.activeFrom(), nowUtc());
    m_cursor.store(from);
    logLine(3, m_name + ": from change " + std::to_string(from));
  }
  const long long after = m_cursor.load();
  const long long latest = m_feed.latest();
  // Nothing new: the wait is bounded by kIdleWait, so that run() looks at the stop flag and the
  // role again even when no change comes.
  if (after >= latest) {
    m_feed.waitBeyond(after, kIdleWait);
    return;
  }
  const long long oldest = m_store.oldestChange();
  // With the cursor at 100 and 151 the oldest change left, 101 to 150 are gone: 50 are counted as
  // skipped and the cursor goes to 150, so that the next round begins with 151.
  if (oldest > after + 1) {
    logLine(1, m_name + ": changes " + std::to_string(after + 1) + " to " + std::to_string(oldest - 1) +
                   " were dropped from the change log before it was given them (NOTIFY_BACKLOG_MAX); it goes on "
                   "from change " + std::to_string(oldest),
            true);
    {
      std::lock_guard<std::mutex> g(m_statsLock);
      m_stats.skipped += static_cast<unsigned long long>(oldest - 1 - after);
    }
    advance(oldest - 1);
    return;
  }
  // The batch limits the change numbers looked at, not the records found. With the cursor at 100,
  // the newest change 1000 and a batch of 200, the round covers 101 to 300, of which perhaps three
  // match.
  const long long upto = std::min(latest, after + m_settings.notifyBatch);
  const std::vector<ChangeRow> rows = m_store.readMatching(after, upto, m_condition);
  // Changes that the condition does not select move the cursor as well; a plug-in with a rare
  // condition would otherwise hold the floor down and be read the same range again.
  if (rows.empty()) {
    advance(upto);
    return;
  }
  const Batch batch(rows);
  fmnotify::NotifyBatch call{};
  call.size = sizeof call;
  call.records = batch.records();
  call.count = static_cast<unsigned int>(rows.size());
  // Retry is the result until the function returns another, so an exception counts as a failed
  // call and does not end the thread.
  int result = fmnotify::kNotifyRetry;
  try {
    result = m_func(&call);
  } catch (...) {
    std::snprintf(call.why, sizeof call.why, "the notify function threw an exception");
  }
  // The plug-in writes into this fixed buffer; the end is set here because it is read as a C
  // string below.
  call.why[sizeof call.why - 1] = '\0';
  if (m_pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(m_pauseMs));
  // A full success covers the whole batch whatever count the plug-in left; otherwise its own count
  // is taken, held to the number of records given.
  const unsigned int delivered = result == fmnotify::kNotifyDelivered ? call.count : std::min(call.delivered, call.count);
  if (delivered > 0) {
    // Those delivered are kept even when the rest failed: they are not given again.
    advance(result == fmnotify::kNotifyDelivered ? upto : rows[delivered - 1].seq);
    std::lock_guard<std::mutex> g(m_statsLock);
    m_stats.delivered += delivered;
    m_stats.lastSuccessUtc = nowUtc();
  }
  if (result == fmnotify::kNotifyDelivered) {
    long long failedCalls = 0;
    {
      std::lock_guard<std::mutex> g(m_statsLock);
      failedCalls = m_failedSince;
      m_failedSince = 0;
      m_stats.lastError.clear();
    }
    if (failedCalls > 0) {
      logLine(1, m_name + ": delivering again, after " + std::to_string(failedCalls) + " failed call" +
                     (failedCalls == 1 ? "" : "s"));
    }
    m_backOff = kFirstBackOff;
    return;
  }
  std::string why = call.why;
  // A result that is neither delivered nor retry is handled as a retry, with its number put before
  // the plug-in's reason.
  if (result != fmnotify::kNotifyRetry) why = "unknown result " + std::to_string(result) + (why.empty() ? "" : ": " + why);
  failed(rows, delivered, why);
  pause(m_backOff);
  // 200, 400, 800 ms and so on up to the limit. Only a full success sets it back, so a plug-in
  // that takes part of each batch still sees longer pauses.
  m_backOff = std::min(m_backOff * 2, std::chrono::milliseconds(m_settings.notifyRetryMaxMs));
}

void Notifier::run() {
  // The pause for database errors, kept apart from m_backOff so that an outage does not lengthen
  // the pauses after failed calls.
  std::chrono::milliseconds backOff = kFirstBackOff;
  while (!m_stop.load()) {
    if (!m_role.active()) {
      // Another fm_alarmd may move the cursor meanwhile: read again once this one is active.
      if (m_cursor.exchange(-1) >= 0) m_store.disconnect();
      pause(kStandbyWait);
      continue;
    }
    try {
      round();
      if (m_databaseDown) {
        logLine(1, m_name + ": the alarm database is available again");
        m_databaseDown = false;
      }
      backOff = kFirstBackOff;
    } catch (const SAException& e) {
      // An error while stopping, when stop() has cancelled the store's work, is not reported as an
      // outage.
      if (m_stop.load()) break;
      m_store.disconnect();
      // One line when the outage begins and one when a round succeeds again, not one for each
      // attempt. m_cursor is kept: while this process stays active, its value still holds.
      if (!m_databaseDown) logLine(1, m_name + ": the alarm database is unavailable: " + e.ErrText());
      m_databaseDown = true;
      pause(backOff);
      backOff = std::min(backOff * 2, std::chrono::milliseconds(m_settings.notifyRetryMaxMs));
    } catch (const std::exception& e) {
      // A condition is checked when it is loaded; this is not expected, and not given up on.
      logLine(1, m_name + ": " + e.what());
      pause(std::chrono::milliseconds(m_settings.notifyRetryMaxMs));
    }
  }
}

// ---- NotifyManager ----

NotifyManager::NotifyManager(const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed,
                             ProcessingRole role)
    : m_settings(settings), m_db(db), m_feed(feed), m_role(std::move(role)) {}

NotifyManager::~NotifyManager() { stop(); }

void NotifyManager::registerRow(const std::string& plugin, const std::string& condition, fmnotify::NotifyFunc func) {
  Registration r;
  r.key.plugin = plugin;
  r.key.condition = condition;
  // Equal rows are told apart by their order of registration, refused ones included, so each gets
  // a key and thus a cursor of its own.
  for (const Registration& o : m_registrations) {
    if (o.key.plugin == plugin && o.key.condition == condition) ++r.key.ordinal;
  }
  r.func = func;
  FilterError e;
  // A refused row stays in the list so that stats() and the status can show why it is not called.
  if (!parseNotifyCondition(condition, r.condition, e)) {
    r.refused = "register condition \"" + condition + "\": " + (e.parameter.empty() ? "" : e.parameter + ": ") + e.reason;
    logLine(1, registrationName(r.key) + ": " + r.refused + "; it is not called", true);
  }
  m_registrations.push_back(std::move(r));
}

void NotifyManager::load() {
  std::map<std::string, std::list<strRemoteNotifyDllProcInfo>> notifyMap;
  // m_plugins receives the loaded libraries. The function pointers taken below point into them, so
  // the libraries must stay loaded until stop() has ended the threads.
  DalvTools::LoadRemoteNotifyDll(m_plugins, notifyMap);
  for (const auto& entry : notifyMap) {
    for (const strRemoteNotifyDllProcInfo& info : entry.second) {
      // The key holds the file name without its directory, so a cursor does not depend on where
      // the install root lies.
      registerRow(baseName(info.dllName), entry.first, reinterpret_cast<fmnotify::NotifyFunc>(info.procFunc));
    }
  }
}

void NotifyManager::add(const std::string& plugin, const std::string& condition, fmnotify::NotifyFunc func) {
  registerRow(plugin, condition, func);
}

// Fills m_notifiers without a lock, so floor() and stats() must not be called from other threads
// until this returns; main starts the processing and the HTTP server afterwards.
void NotifyManager::start() {
  for (const Registration& r : m_registrations) {
    if (!r.refused.empty()) continue;
    std::vector<NotifyKey> siblings;
    // Every registration of the same plug-in, this one and refused ones included, for
    // openCursor().
    for (const Registration& o : m_registrations) {
      if (o.key.plugin == r.key.plugin) siblings.push_back(o.key);
    }
    m_notifiers.push_back(std::make_unique<Notifier>(r.key, r.func, r.condition, siblings, m_settings, m_db, m_feed, m_role));
    logLine(1, registrationName(r.key) + ": called for the changes it selects");
  }
  for (auto& n : m_notifiers) n->start();
}

void NotifyManager::stop() {
  // Called by main and again by the destructor; the stop hooks must run once only.
  if (m_stopped) return;
  m_stopped = true;
  for (auto& n : m_notifiers) n->stop();
  for (ACE_DLL* dll : m_plugins) {
    // The threads have ended by now, so no notify call is under way during the hook. The 1 keeps
    // ACE quiet about a missing symbol: the hook is optional.
    if (const auto stopHook = reinterpret_cast<fmnotify::NotifyStopFunc>(dll->symbol("FmRemoteNotifyStop", 1))) stopHook();
  }
  // Unloaded only after the last hook has returned. The notifiers stay, so floor() and stats()
  // still answer.
  for (ACE_DLL* dll : m_plugins) delete dll;
  m_plugins.clear();
}

long long NotifyManager::floor() const {
  long long lowest = LLONG_MAX;
  for (const auto& n : m_notifiers) {
    const long long c = n->cursor();
    // With cursors 120, 95 and 300 the floor is 95; one that is still unread makes it 0, as its
    // place in the log is not known. Refused rows have no notifier and hold nothing back.
    if (c < 0) return 0;
    lowest = std::min(lowest, c);
  }
  return lowest;
}

std::vector<NotifierStats> NotifyManager::stats() const {
  std::vector<NotifierStats> out;
  // start() makes the notifiers in the order of the registrations, leaving out the refused, so
  // walking both lists together pairs each row with its own notifier.
  auto running = m_notifiers.begin();
  for (const Registration& r : m_registrations) {
    if (!r.refused.empty()) {
      NotifierStats s;
      s.key = r.key;
      s.refused = r.refused;
      out.push_back(s);
    } else if (running != m_notifiers.end()) {
      out.push_back((*running++)->stats());
    } else {
      NotifierStats s;  // not started yet
      s.key = r.key;
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace fmalarm

namespace fmalarm {

nlohmann::json NotifyManager::statusJson() const {
  nlohmann::json out = nlohmann::json::array();
  for (const NotifierStats& s : stats()) {
    // The casts give both branches of a choice the same type; an unread cursor is shown as null,
    // not as -1.
    out.push_back({{"plugin", s.key.plugin},
                   {"condition", s.key.condition},
                   {"row", s.key.ordinal},
                   {"called", s.refused.empty()},
                   {"refused", s.refused.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.refused)},
                   {"cursor", s.cursor >= 0 ? nlohmann::json(s.cursor) : nlohmann::json(nullptr)},
                   {"lagChanges", s.lag},
                   {"delivered", s.delivered},
                   {"failures", s.failures},
                   {"skipped", s.skipped},
                   {"lastSuccessUtc", s.lastSuccessUtc},
                   {"lastError", s.lastError}});
  }
  return out;
}

std::vector<prometheus::MetricFamily> NotifyManager::metricFamilies() const {
  using prometheus::ClientMetric;
  using prometheus::MetricFamily;
  using prometheus::MetricType;
  MetricFamily delivered{"fm_alarmd_notify_delivered_total", "Changes a remote-notify plug-in reported delivered.",
                         MetricType::Counter, {}};
  MetricFamily failures{"fm_alarmd_notify_failures_total", "Calls of a remote-notify plug-in that failed (made again).",
                        MetricType::Counter, {}};
  MetricFamily skipped{"fm_alarmd_notify_skipped_total",
                       "Changes dropped from the change log before a remote-notify plug-in was given them.",
                       MetricType::Counter, {}};
  MetricFamily lag{"fm_alarmd_notify_lag_changes", "Committed changes beyond a remote-notify plug-in's cursor.",
                   MetricType::Gauge, {}};
  MetricFamily last{"fm_alarmd_notify_last_success_seconds",
                    "When a remote-notify plug-in last reported changes delivered (UTC seconds; 0: never).",
                    MetricType::Gauge, {}};
  // One snapshot serves all five families, so the values of a registration belong together.
  for (const NotifierStats& s : stats()) {
    if (!s.refused.empty()) continue;
    ClientMetric m;
    // The row label keeps two equal rows apart; without it they would give the same series twice.
    m.label = {{"plugin", s.key.plugin}, {"condition", s.key.condition}, {"row", std::to_string(s.key.ordinal)}};
    m.counter.value = static_cast<double>(s.delivered);
    delivered.metric.push_back(m);
    m.counter.value = static_cast<double>(s.failures);
    failures.metric.push_back(m);
    m.counter.value = static_cast<double>(s.skipped);
    skipped.metric.push_back(m);
    // The same metric object is used again for the gauges, so the counter's value is cleared
    // first.
    m.counter = {};
    m.gauge.value = static_cast<double>(s.lag);
    lag.metric.push_back(m);
    m.gauge.value = static_cast<double>(s.lastSuccessUtc);
    last.metric.push_back(m);
  }
  return {delivered, failures, skipped, lag, last};
}

}  // namespace fmalarm
