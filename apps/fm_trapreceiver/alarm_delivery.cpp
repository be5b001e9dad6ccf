// Delivery of journaled alarms and trap records into the database: staged by the receive
// workers, journaled, written in order and retried until committed.
#include "alarm_delivery.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "fm_apps/files.h"
#include "fm_apps/run_log.h"
#include "receiver_identity.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

constexpr std::size_t kBatch = 4000;                   // alarms per database transaction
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
constexpr std::size_t kMaxStaged = 4096;  // a Batch appends early past this many entries
constexpr std::size_t kInFlight = 4;      // batches parted over the lanes and not yet all committed

// The journal's next batch, read and decoded on a thread of its own while the delivery thread
// waits for the database with the batch before. One read at a time: the delivery thread reads
// itself only once the read begun here is done.
class ReadAhead {
public:
  explicit ReadAhead(Journal& journal) : m_journal(journal), m_thread([this] { run(); }) {}
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Begins reading up to `limit` entries after `after`.
  void begin(std::uint64_t after, std::size_t limit) {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [this] { return !m_busy; });
    m_after = after;
    m_limit = limit;
    m_busy = m_begun = true;
    m_changed.notify_all();
  }
  // The read begun for `after`, once done, into `out` (as Journal::read would have answered);
  // false when none was begun for it (one begun for another is dropped).
  bool take(std::uint64_t after, std::vector<JournaledAlarm>& out, std::uint64_t& through, bool& ok) {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [this] { return !m_busy; });
    if (!m_begun) return false;
    m_begun = false;
    if (m_after != after) return false;
    out.swap(m_entries);
    through = m_through;
    ok = m_ok;
    return true;
  }

private:
  void run() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      m_changed.wait(g, [this] { return m_stop || m_busy; });
      if (m_stop) return;
      g.unlock();
      std::uint64_t through = 0;
      const bool ok = m_journal.read(m_after, m_limit, m_entries, &through);
      g.lock();
      m_through = through;
      m_ok = ok;
      m_busy = false;
      m_changed.notify_all();
    }
  }

  Journal& m_journal;
  std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_stop = false;
  bool m_busy = false;   // a read is under way (m_after, m_limit and m_entries are the reader's)
  bool m_begun = false;  // a read was begun and not yet taken
  std::uint64_t m_after = 0, m_through = 0;
  std::size_t m_limit = 0;
  bool m_ok = false;
  std::vector<JournaledAlarm> m_entries;
  std::thread m_thread;
};

std::string printed(const char* format, unsigned long long a, const char* b = "") {
  char text[256];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

}  // namespace

AlarmDelivery::AlarmDelivery(DestinationFactory factory) : m_factory(std::move(factory)) {}

AlarmDelivery::~AlarmDelivery() { stop(); }

void AlarmDelivery::writeLines(const Lines& lines) {
  for (const std::string& line : lines) runLog().RunLog(1, "%s", line.c_str());
}

bool AlarmDelivery::start(const ReceiverSettings& settings, const std::string& spoolDir, std::string& why,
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
    runLog().RunLog(1, "fm_trapreceiver: %s", begin.databaseWhy.c_str());
  }
  // Several connections commit out of order: from the first such start on, the database's
  // highest sequence no longer says that everything below it is stored (kept in a file of the
  // spool directory, written before any delivery, for every later start too).
  const int connections = settings.deliveryConnections;
  const bool lanes = connections > 1 && m_destination->concurrent();
  const std::string unordered = spoolDir + "/delivery-unordered";
  std::string text;
  int readError = 0;
  begin.databaseInOrder = !fmapp::readSmallFile(unordered, text, readError) && readError == ENOENT;
  if (lanes && begin.databaseInOrder) {
    if (!fmapp::writeSmallFile(unordered, "delivered on several connections\n", 0640, fmapp::Place::Replace, why)) {
      m_destination.reset();
      return false;
    }
    begin.databaseInOrder = false;
  }
  if (!m_journal.open(spoolDir, settings.spoolMaxBytes, settings.spoolSyncMs, why, settings.journal == "off", begin)) {
    m_destination.reset();
    return false;
  }
  if (settings.journal == "off") {
    runLog().RunLog(1, "fm_trapreceiver: JOURNAL=off: alarms are held in memory only and lost if the receiver "
                       "stops before the database took them");
  }
  {
    fmapp::Lock g(m_lock);
    m_counts = AlarmCounts();
    m_counts.records.accepted = m_counts.records.waiting = m_journal.trapEntriesAtOpen();
    m_counts.accepted = m_counts.waiting = m_journal.entriesAtOpen() - m_counts.records.waiting;
    m_stopping = false;
    m_outage = false;
    m_databaseUp = m_destinationOpen && begin.databaseAnswered;
    m_delivered = false;
    m_deliveredSeq = 0;
    m_inFlight.clear();
    m_lanesEnded = 0;
  }
  m_lanes.clear();
  if (connections > 1 && !lanes) {
    runLog().RunLog(1, "fm_trapreceiver: DELIVERY_CONNECTIONS=%d: the alarm database takes one writer; delivering on "
                       "one connection", connections);
  } else if (lanes) {
    for (int k = 0; k < connections; ++k) {
      auto lane = std::make_unique<Lane>();
      if (k == 0) {
        lane->destination = std::move(m_destination);
        lane->opened = m_destinationOpen;
      } else {
        lane->destination = m_factory(m_receiverId);
      }
      m_lanes.push_back(std::move(lane));
    }
    runLog().RunLog(1, "fm_trapreceiver: delivering on %d connections, each device's alarms on one", connections);
  }
  m_delivery = std::thread([this] { deliver(); });
  for (auto& lane : m_lanes) lane->thread = std::thread([this, l = lane.get()] { laneLoop(*l); });
  return true;
}

std::uint64_t AlarmDelivery::stop() {
  if (!m_delivery.joinable()) return 0;
  m_journal.makeDurable(std::chrono::seconds(2));
  {
    // Deliver the rest while the database takes it; an outage or a stuck write ends the wait.
    fmapp::Lock g(m_lock);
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
      m_changed.wait_for(g.native(), std::chrono::milliseconds(50));
    }
    m_stopping = true;
  }
  m_changed.notify_all();
  m_laneWork.notify_all();
  if (m_destination) m_destination->interrupt();
  for (auto& lane : m_lanes) lane->destination->interrupt();
  {
    fmapp::Lock g(m_lock);
    if (!m_changed.wait_for(g.native(), kJoinWait, [this]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_delivered; })) {
      // A database call that ignores the interrupt must not keep the receiver from stopping:
      // the threads and their destinations are left to the process's exit; the journal keeps
      // every alarm not yet committed.
      g.unlock();
      runLog().RunLog(1, "fm_trapreceiver: the alarm database did not answer the stop; delivery abandoned");
      m_delivery.detach();
      m_destination.release();
      {
        // The lanes stay where their threads find them; the delivery thread reads the vector
        // under the lock.
        fmapp::Lock lanes(m_lock);
        for (auto& lane : m_lanes) {
          lane->thread.detach();
          lane->destination.release();
          lane.release();
        }
      }
      m_journal.abandonReader();
      m_journal.close();
      fmapp::Lock again(m_lock);
      return m_counts.waiting;
    }
  }
  m_delivery.join();
  for (auto& lane : m_lanes) lane->thread.join();
  m_lanes.clear();
  m_journal.close();
  Lines lines;
  std::uint64_t left = 0;
  {
    fmapp::Lock g(m_lock);
    noteLost(m_journal.takeLost(m_deliveredSeq, UINT64_MAX), lines);
    for (const auto& [reason, count] : m_counts.deadLetterByReason) {
      lines.push_back(printed("fm_trapreceiver: %llu alarms dead-lettered: %s", count, reason.c_str()));
    }
    left = m_counts.waiting;
  }
  writeLines(lines);
  return left;
}

void AlarmDelivery::noteDropped(std::uint64_t& counter, std::size_t dropped, const char* reason, Lines& lines) {
  if (dropped == 0) return;
  counter += dropped;
  m_dropsSinceLog += dropped;
  const auto now = std::chrono::steady_clock::now();
  if (now - m_lastDropLog < kDropLogEvery) return;
  lines.push_back(printed("fm_trapreceiver: %llu alarms dropped (%s) since the last report", m_dropsSinceLog, reason));
  m_lastDropLog = now;
  m_dropsSinceLog = 0;
}

// Which entries the lost ones were is not known: they are counted as alarms as far as alarms
// wait, as trap records for the rest.
void AlarmDelivery::noteLost(std::uint64_t lost, Lines& lines) {
  if (lost == 0) return;
  const std::uint64_t alarms = std::min(lost, m_counts.waiting);
  const std::uint64_t records = std::min(lost - alarms, m_counts.records.waiting);
  m_counts.waiting -= alarms;
  m_counts.spoolError += alarms;
  m_counts.records.waiting -= records;
  m_counts.records.spoolError += records;
  lines.push_back(printed("fm_trapreceiver: %llu journal entries lost with the journal's files (counted as spoolerror)",
                          alarms + records));
}

void AlarmDelivery::appendCounted(JournalBatch& batch, std::vector<GroupResult>* results) {
  const std::size_t count = batch.count;
  const AppendTally t = m_journal.append(batch);  // leaves the batch without entries
  if (results != nullptr) {
    for (std::size_t k = 0; k < batch.groupCount; ++k) {
      const JournalBatch::Group& group = batch.groups[k];
      results->push_back(GroupResult{group.kept, group.end - group.first});
    }
  }
  batch.clear();
  const std::size_t traps = t.trapsAccepted + t.trapsFull + t.trapsFailing;
  Lines lines;
  {
    fmapp::Lock g(m_lock);
    m_counts.accepted += count - traps;
    m_counts.waiting += t.accepted - t.trapsAccepted;
    noteDropped(m_counts.spoolFull, t.full - t.trapsFull, "spool_full", lines);
    noteDropped(m_counts.spoolError, t.failing - t.trapsFailing, "spool_error", lines);
    m_counts.records.accepted += traps;
    m_counts.records.waiting += t.trapsAccepted;
    noteDropped(m_counts.records.spoolFull, t.trapsFull, "spool_full, trap records", lines);
    noteDropped(m_counts.records.spoolError, t.trapsFailing, "spool_error, trap records", lines);
  }
  if (!lines.empty()) writeLines(lines);
}

template <typename Entry>
void AlarmDelivery::appendOne(const Entry& entry) {
  JournalBatch one;
  one.add(entry);
  appendCounted(one, nullptr);
}

template <typename Entry>
void AlarmDelivery::stageEntry(Staging& staging, const Entry& entry) {
  if (staging.depth == 0) {
    appendOne(entry);
    return;
  }
  staging.batch.add(entry);
  // A group is never parted: past the bound it waits for its end (see beginGroup).
  if (staging.batch.count >= kMaxStaged && !staging.batch.inGroup) appendCounted(staging.batch, &staging.results);
}

void AlarmDelivery::emit(const StoredAlarm& alarm) { appendOne(alarm); }

void AlarmDelivery::keep(const TrapRecord& record) { appendOne(record); }

void AlarmDelivery::stage(Staging& staging, const StoredAlarm& alarm) { stageEntry(staging, alarm); }

void AlarmDelivery::stage(Staging& staging, const TrapRecord& record) { stageEntry(staging, record); }

AlarmDelivery::Batch::Batch(AlarmDelivery& delivery, Staging& staging) : m_delivery(delivery), m_staging(staging) {
  if (m_staging.depth++ > 0) return;
  m_staging.batch.clear();
  m_staging.results.clear();
}

AlarmDelivery::Batch::~Batch() {
  if (--m_staging.depth > 0) return;
  JournalBatch& batch = m_staging.batch;
  if (batch.count > 0 || batch.groupCount > 0 || batch.inGroup) m_delivery.appendCounted(batch, &m_staging.results);
  batch.clear();
}

long AlarmDelivery::beginGroup(Staging& staging) {
  if (staging.depth == 0) return -1;
  if (staging.batch.count >= kMaxStaged) appendCounted(staging.batch, &staging.results);
  staging.batch.beginGroup();
  return static_cast<long>(staging.results.size() + staging.batch.groupCount);
}

void AlarmDelivery::endGroup(Staging& staging, const std::string* key) {
  if (staging.depth > 0) staging.batch.endGroup(key);
}

AlarmDelivery::GroupResult AlarmDelivery::groupResult(const Staging& staging, long group) {
  if (group < 0 || static_cast<std::size_t>(group) >= staging.results.size()) return GroupResult{};
  return staging.results[static_cast<std::size_t>(group)];
}

bool AlarmDelivery::makeDurable(std::chrono::milliseconds timeout) { return m_journal.makeDurable(timeout); }

bool AlarmDelivery::waitDelivered(std::chrono::milliseconds timeout) {
  fmapp::Lock g(m_lock);
  return m_changed.wait_for(g.native(), timeout, [this]() FM_NO_THREAD_SAFETY_ANALYSIS {
    return m_counts.waiting == 0 && m_counts.records.waiting == 0;
  });
}

AlarmCounts AlarmDelivery::counts() const {
  fmapp::Lock g(m_lock);
  return m_counts;
}

void AlarmDelivery::addTo(CounterSnapshot& s) const {
  {
    fmapp::Lock g(m_lock);
    const AlarmCounts& a = m_counts;
    s[Counter::Accepted] = a.accepted;
    s[Counter::Stored] = a.stored;
    s[Counter::Waiting] = a.waiting;
    s[Counter::SpoolFull] = a.spoolFull;
    s[Counter::SpoolError] = a.spoolError;
    s[Counter::DeadLetter] = a.deadLetter;
    s[Counter::TrapRecords] = a.records.accepted;
    s[Counter::TrapRecordsStored] = a.records.stored;
    s[Counter::TrapRecordsWaiting] = a.records.waiting;
    s[Counter::TrapRecordsSpoolFull] = a.records.spoolFull;
    s[Counter::TrapRecordsSpoolError] = a.records.spoolError;
    s[Counter::TrapRecordsDeadLetter] = a.records.deadLetter;
    s[Counter::DatabaseUp] = m_databaseUp ? 1 : 0;
  }
  s[Counter::OldestWaitingSeconds] = m_journal.oldestWaitingSeconds();
}

bool AlarmDelivery::pause(std::chrono::milliseconds delay) {
  fmapp::Lock g(m_lock);
  return !m_changed.wait_for(g.native(), delay, [this]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_stopping; });
}

bool AlarmDelivery::noteFailure(const std::string& error, std::chrono::milliseconds& retry) {
  bool began = false;
  std::uint64_t waiting = 0;
  {
    fmapp::Lock g(m_lock);
    m_databaseUp = false;
    if (!m_outage) {
      m_outage = true;
      began = true;
      waiting = m_counts.waiting;
      m_outageStart = std::chrono::steady_clock::now();
      m_changed.notify_all();
    }
  }
  if (began) {
    runLog().RunLog(1, "fm_trapreceiver: alarm database unavailable (%s): %llu alarms waiting in the journal",
                    error.c_str(), static_cast<unsigned long long>(waiting));
    std::printf("fm_trapreceiver: alarm database unavailable, %llu alarms waiting in the journal\n",
                static_cast<unsigned long long>(waiting));
    std::fflush(stdout);
  }
  const bool goOn = pause(retry);
  retry = std::min(retry * 2, kRetryMax);
  return goOn;
}

void AlarmDelivery::noteStored(const std::vector<JournaledAlarm>& batch, const AlarmWriter::Outcome& outcome) {
  Lines lines;
  std::size_t traps = 0;
  for (const JournaledAlarm& j : batch) traps += j.isTrap;
  // Which dead letters are trap records (the batch is in sequence order).
  auto isTrapRecord = [&batch](std::uint64_t seq) {
    auto it = std::lower_bound(batch.begin(), batch.end(), seq,
                               [](const JournaledAlarm& j, std::uint64_t s) { return j.seq < s; });
    return it != batch.end() && it->seq == seq && it->isTrap;
  };
  std::size_t deadTraps = 0;
  if (traps > 0) {
    for (const auto& dead : outcome.deadLettered) deadTraps += isTrapRecord(dead.first);
  }
  const std::size_t dead = std::min(outcome.deadLettered.size(), batch.size());
  for (std::size_t i = 0; i < dead; ++i) {
    const auto& [seq, reason] = outcome.deadLettered[i];
    lines.push_back(std::string("fm_trapreceiver: ") + (isTrapRecord(seq) ? "trap record " : "alarm ") +
                    std::to_string(seq) + " of receiver " + m_receiverId + " dead-lettered: " + reason);
  }
  bool ended = false;
  double outageSeconds = 0;
  std::uint64_t waiting = 0;
  {
    fmapp::Lock g(m_lock);
    const std::size_t alarms = batch.size() - traps;
    m_counts.stored += alarms - (dead - deadTraps);
    m_counts.deadLetter += dead - deadTraps;
    m_counts.waiting -= std::min<std::uint64_t>(m_counts.waiting, alarms);
    m_counts.records.stored += traps - deadTraps;
    m_counts.records.deadLetter += deadTraps;
    m_counts.records.waiting -= std::min<std::uint64_t>(m_counts.records.waiting, traps);
    for (std::size_t i = 0; i < dead; ++i) {
      const std::string& reason = outcome.deadLettered[i].second;
      const bool counted = m_counts.deadLetterByReason.count(reason) != 0 ||
                           m_counts.deadLetterByReason.size() < kMaxReasons;
      ++m_counts.deadLetterByReason[counted ? reason : std::string("other")];
    }
    ++m_progress;
    m_databaseUp = true;
    if (m_outage) {
      m_outage = false;
      ended = true;
      outageSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_outageStart).count();
      waiting = m_counts.waiting;
    }
    m_changed.notify_all();
  }
  writeLines(lines);
  if (ended) {
    runLog().RunLog(1, "fm_trapreceiver: alarm database available again after %.1f s: %llu alarms waiting",
                    outageSeconds, static_cast<unsigned long long>(waiting));
    std::printf("fm_trapreceiver: alarm database available again, %llu alarms waiting\n",
                static_cast<unsigned long long>(waiting));
    std::fflush(stdout);
  }
}

bool AlarmDelivery::dispatch(std::vector<JournaledAlarm>& batch) {
  const std::size_t n = m_lanes.size();
  std::vector<Part> parts(n);
  auto ticket = std::make_shared<Ticket>();
  ticket->last = batch.back().seq;
  for (JournaledAlarm& j : batch) {
    ticket->bytes += journalBytes(j);
    // A device is known by its address: all its alarms (and trap records) take one lane, in order.
    const std::string& device = j.isTrap ? j.trap.sourceIp : j.alarm.sourceIp;
    parts[std::hash<std::string>{}(device) % n].entries.push_back(std::move(j));
  }
  for (Part& part : parts) {
    if (part.entries.empty()) continue;
    part.ticket = ticket;
    ++ticket->parts;
  }
  fmapp::Lock g(m_lock);
  m_laneWork.wait(g.native(), [this]() FM_NO_THREAD_SAFETY_ANALYSIS {
    return m_stopping || m_inFlight.size() < kInFlight;
  });
  if (m_stopping) return false;
  m_inFlight.push_back(ticket);
  for (std::size_t k = 0; k < n; ++k) {
    if (!parts[k].entries.empty()) m_lanes[k]->parts.push_back(std::move(parts[k]));
  }
  m_laneWork.notify_all();
  return true;
}

// The journal lets go of batches in order, each once all its parts are committed: a crash or a
// stop replays every entry of a batch some lane had not committed (the identity makes the replay
// of the others store nothing twice).
void AlarmDelivery::partDone(const std::shared_ptr<Ticket>& ticket) {
  std::uint64_t last = 0, bytes = 0;
  {
    fmapp::Lock g(m_lock);
    --ticket->parts;
    while (!m_inFlight.empty() && m_inFlight.front()->parts == 0) {
      last = m_inFlight.front()->last;
      bytes += m_inFlight.front()->bytes;
      m_inFlight.pop_front();
    }
    if (last != 0) m_deliveredSeq = last;
    m_laneWork.notify_all();
  }
  // Two lanes may let go of consecutive batches in either order: a release covers every entry
  // up to its sequence, all of them committed by then.
  if (last != 0) m_journal.release(last, bytes);
}

void AlarmDelivery::laneLoop(Lane& lane) {
  auto retry = kRetryFirst;
  for (;;) {
    Part part;
    {
      fmapp::Lock g(m_lock);
      m_laneWork.wait(g.native(), [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_stopping || !lane.parts.empty(); });
      if (m_stopping) break;
      part = std::move(lane.parts.front());
      lane.parts.pop_front();
    }
    bool stopped = false;
    for (;;) {
      if (!lane.opened) {
        std::string why;
        lane.opened = lane.destination->open(why);
        if (!lane.opened) {
          if (!noteFailure(why, retry)) {
            stopped = true;
            break;
          }
          continue;
        }
      }
      const auto writeStart = std::chrono::steady_clock::now();
      const AlarmWriter::Outcome outcome = lane.destination->write(part.entries);
      if (m_writeTimer) {
        m_writeTimer(std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count());
      }
      // The same part again, in the same order, until the database takes it.
      if (!outcome.committed) {
        if (!noteFailure(outcome.error, retry)) {
          stopped = true;
          break;
        }
        continue;
      }
      retry = kRetryFirst;
      noteStored(part.entries, outcome);
      partDone(part.ticket);
      break;
    }
    if (stopped) break;
  }
  fmapp::Lock g(m_lock);
  ++m_lanesEnded;
  m_changed.notify_all();
}

void AlarmDelivery::deliver() {
  std::vector<JournaledAlarm> batch;
  std::uint64_t after = 0;  // the last sequence read (with one connection: delivered)
  auto retry = kRetryFirst;
  const bool lanes = !m_lanes.empty();
  // Several lanes: a batch for each, so that each commit takes as many rows as one lane's would.
  const std::size_t limit = kBatch * std::max<std::size_t>(m_lanes.size(), 1);
  bool opened = lanes || m_destinationOpen;
  bool retrying = false;
  bool gathered = false;  // this batch has waited for more already
  Lines lines;
  // With one connection the next batch is read while this one is written.
  std::unique_ptr<ReadAhead> ahead;
  if (!lanes) ahead = std::make_unique<ReadAhead>(m_journal);
  auto stopping = [this] {
    fmapp::Lock g(m_lock);
    return m_stopping;
  };
  while (!stopping()) {
    if (!opened) {
      std::string why;
      opened = m_destination->open(why);
      if (!opened && !noteFailure(why, retry)) break;
      if (opened) {
        fmapp::Lock g(m_lock);
        m_databaseUp = true;
      }
      continue;
    }
    if (!retrying) {
      std::uint64_t through = 0;
      bool readOk = false;
      if (!(ahead && ahead->take(after, batch, through, readOk))) readOk = m_journal.read(after, limit, batch, &through);
      if (!readOk) {
        if (!pause(kRetryFirst)) break;
        continue;
      }
      if (const std::uint64_t lost = m_journal.takeLost(after, batch.empty() ? through : batch.front().seq - 1)) {
        {
          fmapp::Lock g(m_lock);
          noteLost(lost, lines);
          m_changed.notify_all();
        }
        writeLines(lines);
        lines.clear();
      }
      if (batch.empty()) {
        // Nothing is left up to `through`: wait for a commit past it (past `after` could be one
        // that was there all along, a gap of the sequence, and the wait would never be one).
        after = std::max(after, through);
        m_journal.waitCommitted(after, kIdleWait);
        continue;
      }
      if (batch.size() < limit && !gathered) {
        m_journal.waitCommitted(after + limit - 1, kGather);
        gathered = true;  // read again, with what came meanwhile
        continue;
      }
      gathered = false;
    }
    if (lanes) {
      const std::uint64_t last = batch.back().seq;
      if (!dispatch(batch)) break;
      after = last;
      continue;
    }
    // What follows this batch, for when it is committed (a retry of it leaves the read for later).
    if (!retrying) ahead->begin(batch.back().seq, limit);
    const auto writeStart = std::chrono::steady_clock::now();
    const AlarmWriter::Outcome outcome = m_destination->write(batch);
    if (m_writeTimer) {
      m_writeTimer(std::chrono::duration<double>(std::chrono::steady_clock::now() - writeStart).count());
    }
    // The same batch again, in the same order; after a batch refused alike, read again, so that
    // alarms that came since can show whether the database takes any.
    retrying = !outcome.committed && !outcome.refusedAlike;
    if (!outcome.committed) {
      if (!noteFailure(outcome.error, retry)) break;
      continue;
    }
    retry = kRetryFirst;
    std::uint64_t bytes = 0;
    for (const JournaledAlarm& j : batch) bytes += journalBytes(j);
    after = batch.back().seq;
    m_journal.release(after, bytes);
    {
      fmapp::Lock g(m_lock);
      m_deliveredSeq = after;
    }
    noteStored(batch, outcome);
  }
  fmapp::Lock g(m_lock);
  m_laneWork.notify_all();
  m_changed.wait(g.native(), [this]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_lanesEnded == m_lanes.size(); });
  m_delivered = true;
  m_changed.notify_all();
}

}  // namespace fmrecv
