// Delivery of journaled alarms into tbl_alarm: in order, retried until committed.
#include "alarm_store.h"

#include <algorithm>
#include <cstdio>

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

namespace {

constexpr std::size_t kBatch = 4000;                   // alarms per database transaction
// The pause doubles after each failed try and stops growing at kRetryMax: 100, 200, 400, 800,
// 1600, 3200, then 5000 ms. A committed batch sets it back to the first value.
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::milliseconds(5000);
constexpr auto kIdleWait = std::chrono::milliseconds(200);
// A batch short of kBatch waits this long for more: fewer, larger transactions, each paying
// the database's commit once (the alarms are safe in the journal meanwhile).
constexpr auto kGather = std::chrono::milliseconds(100);
constexpr auto kStuck = std::chrono::seconds(3);       // a stop waits no longer without progress
constexpr auto kStopBudget = std::chrono::seconds(60);  // nor longer than this in all
constexpr auto kJoinWait = std::chrono::seconds(3);   // for the delivery thread after the interrupt
constexpr auto kDropLogEvery = std::chrono::seconds(10);
constexpr std::size_t kMaxReasons = 32;  // distinct dead-letter reasons counted apart

// A thread's open AlarmStore::Batch: the store it is for, what was emitted into it, and what
// became of its groups that went to the journal already.
struct Staged {
  AlarmStore* store = nullptr;
  JournalBatch batch;
  std::vector<AlarmStore::GroupResult> results;
};
// Being per thread, it lets emit() add to an open batch without taking a lock.
thread_local Staged t_staged;
constexpr std::size_t kMaxStaged = 4096;  // appended early past this many

// The log object is allocated once and not deleted, so a delivery thread that stop() detached can
// still log while the process exits.
exam::CDebugKit& storeLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

}  // namespace

AlarmStore::AlarmStore(DestinationFactory factory) : m_factory(std::move(factory)) {}

AlarmStore::~AlarmStore() { stop(); }

bool AlarmStore::start(const ReceiverSettings& settings, const std::string& spoolDir, std::string& why,
                       bool askDatabase) {
  bool made = false;
  m_receiverId = receiverIdentity(spoolDir, settings.receiverId, why, &made);
  if (m_receiverId.empty()) return false;
  // The database says which sequences of this receiver it holds, so that none is given again
  // whatever became of the journal; when it cannot say, the journal takes a fresh epoch.
  m_destination = m_factory(m_receiverId);
  JournalStart begin;
  begin.history = settings.receiverId.empty() && !made;
  m_destinationOpen = askDatabase && m_destination->open(begin.databaseWhy);
  if (!askDatabase) begin.databaseWhy = "it did not answer the start's reading of the devices";
  begin.databaseAnswered =
      m_destinationOpen && m_destination->highestSequence(begin.databaseHighest, begin.databaseWhy);
  if (begin.databaseAnswered && !begin.databaseWhy.empty()) {
    storeLog().RunLog(1, "fm_trapreceiver: %s", begin.databaseWhy.c_str());
  }
  if (!m_journal.open(spoolDir, settings.spoolMaxBytes, settings.spoolSyncMs, why, settings.journal == "off", begin)) {
    m_destination.reset();
    return false;
  }
  if (settings.journal == "off") {
    storeLog().RunLog(1, "fm_trapreceiver: JOURNAL=off: alarms are held in memory only and lost if the receiver "
                         "stops before the database took them");
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_counts = AlarmCounts();
    m_counts.records.accepted = m_counts.records.waiting = m_journal.trapEntriesAtOpen();
    m_counts.accepted = m_counts.waiting = m_journal.entriesAtOpen() - m_counts.records.waiting;
    m_stopping = false;
    m_outage = false;
    m_delivered = false;
    m_deliveredSeq = 0;
  }
  m_delivery = std::thread([this] { deliver(); });
  return true;
}

std::uint64_t AlarmStore::stop() {
  if (!m_delivery.joinable()) return 0;
  m_journal.makeDurable(std::chrono::seconds(2));
  {
    // Deliver the rest while the database takes it; an outage or a stuck write ends the wait.
    std::unique_lock<std::mutex> g(m_lock);
    const auto start = std::chrono::steady_clock::now();
    auto lastMove = start;
    std::uint64_t seen = m_progress;
    while (m_counts.waiting + m_counts.records.waiting > 0 && !m_outage) {
      const auto now = std::chrono::steady_clock::now();
      if (m_progress != seen) {
        seen = m_progress;
        lastMove = now;
      }
      if (now - lastMove >= kStuck || now - start >= kStopBudget) break;
      m_changed.wait_for(g, std::chrono::milliseconds(50));
    }
    m_stopping = true;
  }
  m_changed.notify_all();
  if (m_destination) m_destination->interrupt();
  {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_changed.wait_for(g, kJoinWait, [this] { return m_delivered; })) {
      // A database call that ignores the interrupt must not keep the receiver from stopping:
      // the thread and its destination are left to the process's exit; the journal keeps
      // every alarm not yet committed.
      storeLog().RunLog(1, "fm_trapreceiver: the alarm database did not answer the stop; delivery abandoned");
      g.unlock();
      m_delivery.detach();
      m_destination.release();
      m_journal.abandonReader();
      m_journal.close();
      std::lock_guard<std::mutex> g2(m_lock);
      return m_counts.waiting;
    }
  }
  m_delivery.join();
  m_journal.close();
  std::lock_guard<std::mutex> g(m_lock);
  noteLost(m_journal.takeLost(m_deliveredSeq, UINT64_MAX));
  for (const auto& [reason, count] : m_counts.deadLetterByReason) {
    storeLog().RunLog(1, "fm_trapreceiver: %llu alarms dead-lettered: %s", static_cast<unsigned long long>(count),
                      reason.c_str());
  }
  return m_counts.waiting;
}

// The caller holds m_lock, as `counter` is a field of m_counts. Drops within ten seconds of the
// last report are added up and reported by the first drop after that.
void AlarmStore::noteDropped(std::uint64_t& counter, std::size_t dropped, const char* reason) {
  if (dropped == 0) return;
  counter += dropped;
  m_dropsSinceLog += dropped;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastDropLog < kDropLogEvery) return;
  storeLog().RunLog(1, "fm_trapreceiver: %llu alarms dropped (%s) since the last report",
                    static_cast<unsigned long long>(m_dropsSinceLog), reason);
  m_lastDropLog = now;
  m_dropsSinceLog = 0;
}

// Which entries the lost ones were is not known: they are counted as alarms as far as alarms
// wait, as trap records for the rest.
void AlarmStore::noteLost(std::uint64_t lost) {
  if (lost == 0) return;
  const std::uint64_t alarms = std::min(lost, m_counts.waiting);
  const std::uint64_t records = std::min(lost - alarms, m_counts.records.waiting);
  m_counts.waiting -= alarms;
  m_counts.spoolError += alarms;
  m_counts.records.waiting -= records;
  m_counts.records.spoolError += records;
  storeLog().RunLog(1, "fm_trapreceiver: %llu journal entries lost with the journal's files (counted as spoolerror)",
                    static_cast<unsigned long long>(alarms + records));
}

void AlarmStore::appendCounted(JournalBatch& batch) {
  const std::size_t count = batch.count;
  const AppendTally t = m_journal.append(batch);  // leaves the batch without entries
  if (&batch == &t_staged.batch) {
    for (std::size_t k = 0; k < batch.groupCount; ++k) {
      const JournalBatch::Group& group = batch.groups[k];
      t_staged.results.push_back(GroupResult{group.kept, group.end - group.first});
    }
  }
  batch.clear();
  const std::size_t traps = t.trapsAccepted + t.trapsFull + t.trapsFailing;
  std::lock_guard<std::mutex> g(m_lock);
  m_counts.accepted += count - traps;
  m_counts.waiting += t.accepted - t.trapsAccepted;
  noteDropped(m_counts.spoolFull, t.full - t.trapsFull, "spool_full");
  noteDropped(m_counts.spoolError, t.failing - t.trapsFailing, "spool_error");
  m_counts.records.accepted += traps;
  m_counts.records.waiting += t.trapsAccepted;
  noteDropped(m_counts.records.spoolFull, t.trapsFull, "spool_full, trap records");
  noteDropped(m_counts.records.spoolError, t.trapsFailing, "spool_error, trap records");
}

template <typename Entry>
void AlarmStore::stage(const Entry& entry) {
  Staged& staged = t_staged;
  if (staged.store == this) {
    staged.batch.add(entry);
    // A group is never parted: past the bound it waits for its end (see beginGroup).
    if (staged.batch.count >= kMaxStaged && !staged.batch.inGroup) appendCounted(staged.batch);
    return;
  }
  static thread_local JournalBatch one;
  one.clear();
  one.add(entry);
  appendCounted(one);
}

void AlarmStore::emit(const StoredAlarm& alarm) { stage(alarm); }

void AlarmStore::keep(const TrapRecord& record) { stage(record); }

AlarmStore::Batch::Batch(AlarmStore& store) {
  if (t_staged.store != nullptr) return;
  t_staged.store = m_store = &store;
  t_staged.batch.clear();
  t_staged.results.clear();
}

AlarmStore::Batch::~Batch() {
  if (m_store == nullptr) return;
  if (t_staged.batch.count > 0 || t_staged.batch.groupCount > 0 || t_staged.batch.inGroup) {
    m_store->appendCounted(t_staged.batch);
  }
  t_staged.batch.clear();
  t_staged.store = nullptr;
}

long AlarmStore::beginGroup() {
  Staged& staged = t_staged;
  if (staged.store != this) return -1;
  if (staged.batch.count >= kMaxStaged) appendCounted(staged.batch);
  staged.batch.beginGroup();
  return static_cast<long>(staged.results.size() + staged.batch.groupCount);
}

void AlarmStore::endGroup(const std::string* key) {
  if (t_staged.store == this) t_staged.batch.endGroup(key);
}

AlarmStore::GroupResult AlarmStore::groupResult(long group) {
  const auto& results = t_staged.results;
  if (group < 0 || static_cast<std::size_t>(group) >= results.size()) return GroupResult{};
  return results[static_cast<std::size_t>(group)];
}

bool AlarmStore::makeDurable(std::chrono::milliseconds timeout) { return m_journal.makeDurable(timeout); }

bool AlarmStore::waitDelivered(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, timeout, [this] { return m_counts.waiting == 0 && m_counts.records.waiting == 0; });
}

AlarmCounts AlarmStore::counts() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_counts;
}

bool AlarmStore::pause(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> g(m_lock);
  return !m_changed.wait_for(g, delay, [this] { return m_stopping; });
}

void AlarmStore::deliver() {
  std::vector<JournaledAlarm> batch;
  std::uint64_t after = 0;  // the last delivered sequence
  auto retry = kRetryFirst;
  auto outageStart = std::chrono::steady_clock::now();
  bool opened = m_destinationOpen;
  bool retrying = false;
  bool gathered = false;  // this batch has waited for more already
  auto stopping = [this] {
    std::lock_guard<std::mutex> g(m_lock);
    return m_stopping;
  };
  auto failed = [&](const std::string& error) {
    std::unique_lock<std::mutex> g(m_lock);
    if (!m_outage) {
      m_outage = true;
      outageStart = std::chrono::steady_clock::now();
      storeLog().RunLog(1, "fm_trapreceiver: alarm database unavailable (%s): %llu alarms waiting in the journal",
                        error.c_str(), static_cast<unsigned long long>(m_counts.waiting));
      std::printf("fm_trapreceiver: alarm database unavailable, %llu alarms waiting in the journal\n",
                  static_cast<unsigned long long>(m_counts.waiting));
      std::fflush(stdout);
      m_changed.notify_all();
    }
    g.unlock();
    const bool goOn = pause(retry);
    retry = std::min(retry * 2, kRetryMax);
    return goOn;
  };
  while (!stopping()) {
    if (!opened) {
      std::string why;
      opened = m_destination->open(why);
      if (!opened && !failed(why)) break;
      continue;
    }
    if (!retrying) {
      std::uint64_t through = 0;
      if (!m_journal.read(after, kBatch, batch, &through)) {
        if (!pause(kRetryFirst)) break;
        continue;
      }
      if (const std::uint64_t lost = m_journal.takeLost(after, batch.empty() ? through : batch.front().seq - 1)) {
        std::lock_guard<std::mutex> g(m_lock);
        noteLost(lost);
        m_changed.notify_all();
      }
      if (batch.empty()) {
        // Nothing is left up to `through`: wait for a commit past it (past `after` could be one
        // that was there all along, a gap of the sequence, and the wait would never be one).
        after = std::max(after, through);
        m_journal.waitCommitted(after, kIdleWait);
        continue;
      }
      if (batch.size() < kBatch && !gathered) {
        m_journal.waitCommitted(after + kBatch - 1, kGather);
        gathered = true;  // read again, with what came meanwhile
        continue;
      }
      gathered = false;
    }
    const auto writeStart = std::chrono::steady_clock::now();
    const AlarmWriter::Outcome outcome = m_destination->write(batch);
    if (m_writeTimer) {
      m_writeTimer(std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count());
    }
    // The same batch again, in the same order; after a batch refused alike, read again, so that
    // alarms that came since can show whether the database takes any.
    retrying = !outcome.committed && !outcome.refusedAlike;
    if (!outcome.committed) {
      if (!failed(outcome.error)) break;
      continue;
    }
    retry = kRetryFirst;
    std::uint64_t bytes = 0;
    std::size_t traps = 0;
    for (const JournaledAlarm& j : batch) {
      bytes += journalBytes(j);
      traps += j.isTrap;
    }
    std::size_t deadTraps = 0;
    if (traps > 0) {
      for (const auto& dead : outcome.deadLettered) {
        // The batch is in sequence order.
        auto it = std::lower_bound(batch.begin(), batch.end(), dead.first,
                                   [](const JournaledAlarm& j, std::uint64_t seq) { return j.seq < seq; });
        deadTraps += it != batch.end() && it->seq == dead.first && it->isTrap;
      }
    }
    after = batch.back().seq;
    m_journal.release(after, bytes);
    std::lock_guard<std::mutex> g(m_lock);
    m_deliveredSeq = after;
    const std::size_t dead = std::min(outcome.deadLettered.size(), batch.size());
    const std::size_t alarms = batch.size() - traps;
    m_counts.stored += alarms - (dead - deadTraps);
    m_counts.deadLetter += dead - deadTraps;
    m_counts.waiting -= std::min<std::uint64_t>(m_counts.waiting, alarms);
    m_counts.records.stored += traps - deadTraps;
    m_counts.records.deadLetter += deadTraps;
    m_counts.records.waiting -= std::min<std::uint64_t>(m_counts.records.waiting, traps);
    for (std::size_t i = 0; i < dead; ++i) {
      const auto& [seq, reason] = outcome.deadLettered[i];
      auto it = std::lower_bound(batch.begin(), batch.end(), seq,
                                 [](const JournaledAlarm& j, std::uint64_t s) { return j.seq < s; });
      const bool trap = it != batch.end() && it->seq == seq && it->isTrap;
      const bool counted = m_counts.deadLetterByReason.count(reason) != 0 ||
                           m_counts.deadLetterByReason.size() < kMaxReasons;
      ++m_counts.deadLetterByReason[counted ? reason : std::string("other")];
      storeLog().RunLog(1, "fm_trapreceiver: %s %llu of receiver %s dead-lettered: %s", trap ? "trap record" : "alarm",
                        static_cast<unsigned long long>(seq), m_receiverId.c_str(), reason.c_str());
    }
    ++m_progress;
    if (m_outage) {
      m_outage = false;
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - outageStart).count();
      storeLog().RunLog(1, "fm_trapreceiver: alarm database available again after %.1f s: %llu alarms waiting",
                        seconds, static_cast<unsigned long long>(m_counts.waiting));
      std::printf("fm_trapreceiver: alarm database available again, %llu alarms waiting\n",
                  static_cast<unsigned long long>(m_counts.waiting));
      std::fflush(stdout);
    }
    m_changed.notify_all();
  }
  std::lock_guard<std::mutex> g(m_lock);
  m_delivered = true;
  m_changed.notify_all();
}

}  // namespace fmrecv
