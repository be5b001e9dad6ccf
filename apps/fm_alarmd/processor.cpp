// The alarm processing thread: lock, load, batches and actions, each committed with the cursor.
#include "processor.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "alarmd_log.h"
#include "fm_trapfaultapi/dalv_tools.h"

namespace fmalarm {

namespace {

// One thread does the alarm processing: it takes the database lock, loads the cursor and the
// current alarms, then alternates between queued operator actions and batches of stored alarms.
// Each action or batch changes m_book in memory, is committed together with the advanced cursor,
// and only then is published to the feed. When the database fails, the state in memory is dropped
// and, after a growing pause, loaded again under a newly taken lock. Callers on other threads
// queue actions through submit and get a copy of the figures from stats; the queue and the figures
// each have their own lock.
constexpr std::size_t kMaxPending = 1000;  // actions waiting for the processing thread
constexpr std::chrono::milliseconds kFirstBackOff{100};
constexpr std::chrono::milliseconds kLongestBackOff{5000};
constexpr std::chrono::seconds kNewestEvery{1};  // how often the newest stored AlarmSeq is read

long long nowUtc() { return static_cast<long long>(std::time(nullptr)); }

std::string cursorText(const Cursor& c) {
  return "AlarmSeq " + std::to_string(c.alarmSeq) + (c.txId != 0 ? ", transaction " + std::to_string(c.txId) : "") +
         ", change " + std::to_string(c.changeSeq);
}

}  // namespace

Processor::Processor(const AlarmdSettings& settings, const Ovixfmdb::DBSettings& db, ChangeFeed& feed)
    : m_settings(settings),
      m_cancel(std::make_shared<SACancelToken>()),
      m_store(db, m_cancel),
      m_reader(db, m_cancel),
      m_feed(feed),
      m_book([](long long devType, long long alarmId, int strategy) {
        logLine(1, "device type " + std::to_string(devType) + ", alarm " + std::to_string(alarmId) + ": ClearStrategy " +
                       std::to_string(strategy) + " is not 0 or 1; only an operator clears the alarm");
      }) {}

Processor::~Processor() { stop(); }

void Processor::start() { m_thread = std::thread([this] { run(); }); }

// The flag is set before the cancel, so that when a cancelled database call throws SAException,
// run finds m_stop set and does not treat it as an outage. The destructor may call this again: the
// join is skipped once the thread is no longer joinable.
void Processor::stop() {
  m_stop.store(true);
  m_cancel->cancel();
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

ActionResult Processor::submit(Action action, long long ref, const std::string& operatorName,
                               std::chrono::milliseconds wait) {
  ActionResult standby;
  if (!m_active.load()) {
    standby.why = "this fm_alarmd is the standby: actions go to the active one";
    return standby;
  }
  auto p = std::make_unique<Pending>();
  p->action = action;
  p->ref = ref;
  p->operatorName = operatorName;
  // Taken before p moves into the queue, because the processing thread may answer and destroy it
  // at once.
  std::future<ActionResult> reply = p->reply.get_future();
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    if (m_queue.size() >= kMaxPending) {
      standby.why = "too many actions are waiting";
      return standby;
    }
    m_queue.push_back(std::move(p));
  }
  m_wake.notify_all();
  if (reply.wait_for(wait) != std::future_status::ready) {
    // The action may still be carried out; the caller learns of it from the change stream.
    standby.why = "the action was not carried out within " + std::to_string(wait.count() / 1000) + " s";
    return standby;
  }
  return reply.get();
}

ProcessorStats Processor::stats() const {
  std::lock_guard<std::mutex> g(m_statsLock);
  return m_stats;
}

void Processor::idle(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> g(m_queueLock);
  // A queued action ends the wait only while active; otherwise it would cut short the back-off
  // after a failure.
  m_wake.wait_for(g, wait, [this] { return m_stop.load() || (m_active.load() && !m_queue.empty()); });
}

void Processor::failPending(const std::string& why) {
  std::deque<std::unique_ptr<Pending>> pending;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    pending.swap(m_queue);
  }
  for (auto& p : pending) {
    ActionResult r;
    r.why = why;
    p->reply.set_value(r);
  }
}

bool Processor::becomeActive() {
  std::string why;
  // False with an empty why makes this one a standby that tries again after lockRetryMs; with a
  // text it is a failure, thrown so that run backs off.
  if (!m_store.tryLock(why)) {
    if (!why.empty()) throw SAException(SA_Err_Usage, 0, why);
    return false;
  }
  auto config = std::make_shared<AlarmConfig>();
  if (!DalvDBTools::GetAlarmStaticCfg(*config)) {
    logLine(1, "the alarm configuration could not be read completely (see the run log); going on with what was read", true);
  }
  m_book.setConfig(config);
  m_reload.store(false);
  m_cursor = m_store.loadCursor();
  m_book.load(m_store.loadCurrent());
  m_activeFrom.store(m_cursor.changeSeq);
  // Set only after the cursor and the book are loaded, since submit accepts actions from here on.
  m_active.store(true);
  m_caughtUpAt = std::chrono::steady_clock::now();
  m_newestReadAt = {};
  m_feed.publish(m_cursor.changeSeq);
  logLine(1, "active: " + std::to_string(m_book.size()) + " current alarms, from " + cursorText(m_cursor), true);
  return true;
}

// get() waits for the reading thread to end and leaves m_readAhead invalid, so the next batch
// reads from the cursor again. A failed read costs m_reader its connection.
void Processor::dropReadAhead() {
  if (!m_readAhead.valid()) return;
  try {
    m_readAhead.get();
  } catch (const SAException&) {
    m_reader.disconnect();
  }
}

void Processor::loseActive(const std::string& why) {
  dropReadAhead();
  // Cleared before the queue is failed, so that submit turns new actions away. It is already false
  // when becomeActive itself failed, and then no loss is logged.
  const bool wasActive = m_active.exchange(false);
  m_book.clear();
  m_store.unlock();
  m_store.disconnect();
  failPending("the alarm database is unavailable: " + why);
  if (wasActive) logLine(1, "no longer active: " + why, true);
  std::lock_guard<std::mutex> g(m_statsLock);
  m_stats.active = false;
  ++m_stats.failures;
}

void Processor::runActions() {
  std::deque<std::unique_ptr<Pending>> pending;
  {
    std::lock_guard<std::mutex> g(m_queueLock);
    pending.swap(m_queue);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Pending& p = *pending[i];
    ActionResult r;
    m_changes.clear();
    const ActionOutcome outcome = m_book.act(p.action, p.ref, p.operatorName, nowUtc(), m_changes, r.why);
    if (outcome == ActionOutcome::NotFound) {
      r.kind = ActionResult::NotFound;
    } else if (outcome == ActionOutcome::Conflict) {
      r.kind = ActionResult::Conflict;
    } else {
      // An action moves only the change number: with the cursor at change 500 and one change made,
      // 501 is committed while alarmSeq and txId stay.
      Cursor next = m_cursor;
      next.changeSeq += static_cast<long long>(m_changes.size());
      try {
        m_store.commit(m_changes, next, nowUtc(), m_settings.changesKept, pruneLimit(next.changeSeq));
      } catch (const SAException& e) {
        // This one and those after it were not carried out; the state is read again.
        for (std::size_t j = i; j < pending.size(); ++j) {
          ActionResult failed;
          failed.why = "the alarm database is unavailable: " + e.ErrText();
          pending[j]->reply.set_value(failed);
        }
        // m_book already holds the change that was not committed; run answers the exception with
        // loseActive, which clears the book for a fresh load.
        throw;
      }
      m_cursor = next;
      m_feed.publish(m_cursor.changeSeq);
      r.kind = ActionResult::Done;
      r.alarm = m_changes.back().alarm;
      r.changeSeq = m_cursor.changeSeq;
      std::lock_guard<std::mutex> g(m_statsLock);
      m_stats.cursor = m_cursor;
    }
    p.reply.set_value(r);
  }
  if (!pending.empty()) publishStats(false);
}

bool Processor::runBatch() {
  if (m_readAhead.valid()) {
    // Actions run since this read began have moved only changeSeq, so the rows still follow the
    // cursor's alarmSeq and txId.
    m_stored = m_readAhead.get();  // a failed read ahead throws here, as a read would
  } else {
    m_store.readStored(m_cursor, m_settings.batchAlarms, m_stored);
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - m_newestReadAt >= kNewestEvery || m_stored.empty()) {
    const long long newest = m_store.newestStoredSeq();
    m_newestReadAt = now;
    std::lock_guard<std::mutex> g(m_statsLock);
    m_stats.newestStored = newest;
  }
  if (m_stored.empty()) {
    m_caughtUpAt = now;
    publishStats(true);
    return false;
  }
  m_changes.clear();
  const long long at = nowUtc();
  for (const StoredAlarm& a : m_stored) m_book.apply(a, at, m_changes);
  // The cursor passes every alarm read, even those that made no change: 200 alarms ending at
  // AlarmSeq 5200 with 150 changes take it from change 900 to 1050 and to alarm 5200.
  Cursor next = m_cursor;
  next.txId = m_stored.back().txId;
  next.alarmSeq = m_stored.back().alarm.ref;
  next.changeSeq += static_cast<long long>(m_changes.size());
  const bool full = m_stored.size() >= static_cast<std::size_t>(m_settings.batchAlarms);
  if (full) {
    // More is waiting: the next batch is read while this one commits. Should the commit fail,
    // the read is dropped and everything is read again from the database's cursor.
    const int limit = m_settings.batchAlarms;
    // next and limit are captured by value because this function may return before the read ends.
    // The read goes through m_reader, as m_store is busy with the commit.
    m_readAhead = std::async(std::launch::async, [this, next, limit] {
      std::vector<StoredAlarm> out;
      m_reader.readStored(next, limit, out);
      return out;
    });
  }
  m_store.commit(m_changes, next, at, m_settings.changesKept, pruneLimit(next.changeSeq));
  m_cursor = next;
  // Published after the commit, so that whoever the feed wakes finds the changes in the database.
  m_feed.publish(m_cursor.changeSeq);
  if (!full) m_caughtUpAt = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> g(m_statsLock);
    for (const Change& c : m_changes) ++m_stats.processed[changeKindName(c.kind)];
    ++m_stats.batches;
  }
  publishStats(!full);
  return full;
}

// Gives commit the change number that pruning has to respect: normally the floor, the place of the
// slowest plug-in. With a bound of 10000, CHANGES_KEPT 5000 and newest 50000, a floor of 45000 is
// returned as it is; a floor of 38000 is 12000 behind, so 40000 is returned and the plug-in loses
// changes. A bound of 0 sets no limit to the backlog.
long long Processor::pruneLimit(long long newest) {
  if (!m_notifyFloor || m_settings.changesKept == 0) return LLONG_MAX;  // nothing is dropped anyway
  const long long floor = m_notifyFloor();
  const long long bound = m_settings.notifyBacklogMax;
  // Full only where the bound is what drops a change: within CHANGES_KEPT nothing is dropped.
  const bool full = floor != LLONG_MAX && bound > 0 && newest - floor > std::max(bound, m_settings.changesKept);
  // Logged only when the state flips, not at each commit.
  if (full != m_backlogFull) {
    m_backlogFull = full;
    if (full) {
      logLine(1, "a remote-notify plug-in is more than NOTIFY_BACKLOG_MAX (" + std::to_string(bound) +
                     ") changes behind (at change " + std::to_string(floor) + " of " + std::to_string(newest) +
                     "): the change log drops changes it has not been given",
              true);
    } else {
      logLine(1, "every remote-notify plug-in is within NOTIFY_BACKLOG_MAX changes again", true);
    }
    std::lock_guard<std::mutex> g(m_statsLock);
    m_stats.notifyBacklogFull = full;
  }
  return full ? newest - bound : floor;
}

void Processor::publishStats(bool caughtUp) {
  auto counts = m_book.countsByStatusAndLevel();
  const double behind =
      caughtUp ? 0.0 : std::chrono::duration<double>(std::chrono::steady_clock::now() - m_caughtUpAt).count();
  std::lock_guard<std::mutex> g(m_statsLock);
  m_stats.active = m_active.load();
  m_stats.cursor = m_cursor;
  m_stats.current = std::move(counts);
  m_stats.lagSeconds = behind;
  // newestStored is read about once a second, so the cursor can be past it; the lag is then 0, not
  // negative.
  m_stats.lagAlarms = std::max<long long>(0, m_stats.newestStored - m_cursor.alarmSeq);
}

void Processor::run() {
  std::chrono::milliseconds backOff = kFirstBackOff;
  while (!m_stop.load()) {
    try {
      if (!m_active.load()) {
        if (!becomeActive()) {
          failPending("this fm_alarmd is the standby: actions go to the active one");
          idle(std::chrono::milliseconds(m_settings.lockRetryMs));
          continue;
        }
        publishStats(false);
      }
      if (m_reload.exchange(false)) {
        auto config = std::make_shared<AlarmConfig>();
        // Unlike in becomeActive, an incomplete read is discarded here, because a usable
        // configuration is already in place.
        if (DalvDBTools::GetAlarmStaticCfg(*config)) {
          m_book.setConfig(config);
          logLine(1, "alarm configuration read again", true);
        } else {
          logLine(1, "the alarm configuration could not be read again; the previous one stays", true);
        }
      }
      // Actions go before each batch, so that during a long catch-up an operator waits for about
      // one batch, not for the whole backlog.
      runActions();
      const bool more = runBatch();
      // Cleared only after a whole pass has succeeded, so an outage is logged once however many
      // attempts fail.
      if (!m_outage.empty()) {
        logLine(1, "the alarm database is available again", true);
        m_outage.clear();
      }
      backOff = kFirstBackOff;
      if (!more) idle(std::chrono::milliseconds(m_settings.pollMs));
    } catch (const SAException& e) {
      if (m_stop.load()) break;
      const std::string why = e.ErrText();
      loseActive(why);
      if (m_outage.empty()) logLine(1, "the alarm database is unavailable: " + why, true);
      m_outage = why;
      idle(backOff);
      // The pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms, until a pass succeeds.
      backOff = std::min(backOff * 2, kLongestBackOff);
    }
  }
  // The read ahead uses this object from another thread, so it has to end first. m_active is
  // cleared before the queue is failed, so that the callers still waiting get an answer and new
  // ones are refused.
  dropReadAhead();
  m_active.store(false);
  failPending("fm_alarmd is stopping");
  m_store.unlock();
  m_store.disconnect();
}

}  // namespace fmalarm
