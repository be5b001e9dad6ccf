// The receiver's alarm delivery: what the plug-ins make (alarms) and what the receiver keeps of
// traps (trap records) is appended to the local journal, staged by each receive worker for its
// whole batch and never waiting for the alarm database; one delivery thread drains the journal in
// order to the database (through an AlarmDestination: the writer, or a test's stand-in) and
// removes entries only after their commit, retrying for as long as the database is unavailable.
// With several connections (DELIVERY_CONNECTIONS, where the database takes concurrent writers)
// the delivery thread reads and parts each batch by device, and one lane per connection writes
// its parts in order; the journal lets go of a batch only once every lane committed its part.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_writer.h"
#include "counters.h"
#include "fm_apps/mutex.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "journal.h"
#include "settings.h"

namespace fmrecv {

// Where delivered alarms go: the alarm database's writer, or a test's stand-in.
class AlarmDestination {
public:
  virtual ~AlarmDestination() = default;
  virtual bool open(std::string& why) = 0;
  virtual AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) = 0;
  virtual void interrupt() = 0;
  // True when several destinations writing at once each add to the pace (a database server);
  // false for one that takes a single writer (SQLite).
  virtual bool concurrent() const { return false; }
  // The highest journal sequence stored for this receiver (0: none); false with `why` when the
  // database did not say. Asked once, at start, after a successful open().
  virtual bool highestSequence(std::uint64_t& seq, std::string& why) {
    (void)why;
    seq = 0;
    return true;
  }
};
using DestinationFactory = std::function<std::unique_ptr<AlarmDestination>(const std::string& receiverId)>;

// Alarm counters, read together: accepted = stored + waiting + spoolFull + spoolError + deadLetter.
struct AlarmCounts {
  std::uint64_t accepted = 0;    // handed over by plug-ins, plus those found in the journal at start
  std::uint64_t stored = 0;      // committed to tbl_alarm (a replayed duplicate counts once, here)
  std::uint64_t waiting = 0;     // in the journal (or about to be), not yet stored
  std::uint64_t spoolFull = 0;   // dropped: the journal had reached SPOOL_MAX_BYTES
  std::uint64_t spoolError = 0;  // dropped: the journal could not be written at the time
  std::uint64_t deadLetter = 0;  // refused by the database on their own, kept in its dead-letter table
  std::map<std::string, std::uint64_t> deadLetterByReason;
  // The same of trap records (tbl_trap): accepted = stored + waiting + spoolFull + spoolError + deadLetter.
  struct Records {
    std::uint64_t accepted = 0, stored = 0, waiting = 0, spoolFull = 0, spoolError = 0, deadLetter = 0;
  } records;
};

class AlarmDelivery : public AlarmSink {
public:
  // `factory` makes the destination once the receiver id is known.
  explicit AlarmDelivery(DestinationFactory factory);
  ~AlarmDelivery() override;

  // Opens the journal in `spoolDir`, settles the receiver id and starts the delivery. The alarm
  // database need not be reachable: alarms wait in the journal. False with `why` on failure.
  // `askDatabase` false: the database did not answer a moment ago, the start does not wait for it
  // again (a fresh epoch of sequences is taken; see JournalStart).
  bool start(const ReceiverSettings& settings, const std::string& spoolDir, std::string& why, bool askDatabase = true);
  // Called with the seconds each batch write took (from the delivery thread); set before start().
  void setWriteTimer(std::function<void(double)> observe) { m_writeTimer = std::move(observe); }
  // Delivers what it can within a bounded wait (none while the database is down or stuck), then
  // stops; what is left stays in the journal for the next start. Returns the alarms left (the
  // trap records left are in counts()).
  std::uint64_t stop();

  // Appends to the journal at once (one append per call; a receive worker stages instead).
  void emit(const StoredAlarm& alarm) override;
  void keep(const TrapRecord& record);

  // GroupResult: what became of one datagram's group (see beginGroup).
  struct GroupResult {
    bool kept = false;
    std::size_t entries = 0;
  };
  // A receive worker's staging: what its open Batch holds, encoded, and what became of the
  // groups of the Batch it closed last. One per worker (in its WorkerContext), used by that
  // worker only.
  struct Staging {
    JournalBatch batch;
    std::vector<GroupResult> results;
    int depth = 0;  // Batches open on it
  };

  // While one is open on `staging`, what is staged there is kept, and appended to the journal
  // together when it closes (the journal's lock taken once per receive batch, not once per
  // alarm). Until then it counts nowhere: like datagrams still in the socket. Close it before
  // makeDurable() for what it holds. A Batch opened inside another is part of it.
  class Batch {
  public:
    Batch(AlarmDelivery& delivery, Staging& staging);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

  private:
    AlarmDelivery& m_delivery;
    Staging& m_staging;
  };
  // Into the open Batch of `staging`, or at once when none is open.
  void stage(Staging& staging, const StoredAlarm& alarm);
  void stage(Staging& staging, const TrapRecord& record);

  // What one datagram made, within an open Batch: its entries (and an inform's key) go into the
  // journal together or not at all. beginGroup() returns the group's number in the Batch (-1
  // when none is open: then nothing is grouped); groupResult() tells, once the Batch closed and
  // until the next one opens on `staging`, whether the group was kept and how many entries it had.
  long beginGroup(Staging& staging);
  void endGroup(Staging& staging, const std::string* key);
  static GroupResult groupResult(const Staging& staging, long group);
  // The keys of informs kept within their window before this start, and when (seconds since 1970).
  const std::vector<std::pair<std::string, std::int64_t>>& informKeysAtOpen() const {
    return m_journal.informKeysAtOpen();
  }

  // Returns once every alarm emitted so far is committed to the journal; false when the journal
  // cannot be written or that takes longer than `timeout`.
  bool makeDurable(std::chrono::milliseconds timeout = std::chrono::seconds(2));
  // Waits until nothing (no alarm, no trap record) is waiting or `timeout` passes; true when nothing is.
  bool waitDelivered(std::chrono::milliseconds timeout);

  AlarmCounts counts() const;
  // The delivery's rows of the counter table (alarms, trap records, the database, the journal's
  // oldest waiting entry) into `s`, the counts read together.
  void addTo(CounterSnapshot& s) const;
  const std::string& receiverId() const { return m_receiverId; }

private:
  // Run-log lines made while m_lock is held, written once it is let go: a receive thread that
  // appends takes the lock and must never wait for the log.
  using Lines = std::vector<std::string>;
  // A batch read from the journal, parted over the lanes: released once no part is left.
  struct Ticket {
    std::uint64_t last = 0;   // its last sequence
    std::uint64_t bytes = 0;  // journalBytes of its entries
    std::size_t parts = 0;    // parts not yet committed
  };
  struct Part {
    std::vector<JournaledAlarm> entries;  // in journal order
    std::shared_ptr<Ticket> ticket;
  };
  // One connection of several: its destination and the parts it has still to write.
  struct Lane {
    std::unique_ptr<AlarmDestination> destination;
    bool opened = false;
    std::deque<Part> parts;  // guarded by m_lock
    std::thread thread;
  };
  void deliver();
  bool dispatch(std::vector<JournaledAlarm>& batch);  // false when the stop came first
  void laneLoop(Lane& lane);
  void partDone(const std::shared_ptr<Ticket>& ticket);
  // The outage's start (once) and the back-off: false when the stop came during the pause.
  bool noteFailure(const std::string& error, std::chrono::milliseconds& retry);
  // Counts what a committed write stored and dead-lettered, and an outage's end.
  void noteStored(const std::vector<JournaledAlarm>& batch, const AlarmWriter::Outcome& outcome);
  bool pause(std::chrono::milliseconds delay);  // false when the stop came first
  void appendCounted(JournalBatch& batch, std::vector<GroupResult>* results);  // leaves the batch empty
  void noteDropped(std::uint64_t& counter, std::size_t dropped, const char* reason, Lines& lines) FM_REQUIRES(m_lock);
  void noteLost(std::uint64_t lost, Lines& lines) FM_REQUIRES(m_lock);
  static void writeLines(const Lines& lines);
  template <typename Entry>
  void stageEntry(Staging& staging, const Entry& entry);
  template <typename Entry>
  void appendOne(const Entry& entry);

  DestinationFactory m_factory;
  std::unique_ptr<AlarmDestination> m_destination;
  Journal m_journal;
  std::string m_receiverId;

  mutable fmapp::Mutex m_lock;
  std::condition_variable m_changed;  // delivery progress, outage, stop
  AlarmCounts m_counts FM_GUARDED_BY(m_lock);
  bool m_outage FM_GUARDED_BY(m_lock) = false;
  // The database took the delivery's last write (or, before the first, answered at start).
  bool m_databaseUp FM_GUARDED_BY(m_lock) = false;
  bool m_stopping FM_GUARDED_BY(m_lock) = false;
  bool m_delivered FM_GUARDED_BY(m_lock) = false;  // the delivery thread has ended
  std::uint64_t m_progress FM_GUARDED_BY(m_lock) = 0;      // batches committed; a stop waits while it moves
  std::uint64_t m_deliveredSeq FM_GUARDED_BY(m_lock) = 0;  // the delivery's position in the journal
  bool m_destinationOpen = false;    // opened at start (the delivery opens it otherwise)
  std::chrono::steady_clock::time_point m_outageStart FM_GUARDED_BY(m_lock){};
  // Several connections: empty with one (the delivery thread writes itself).
  std::vector<std::unique_ptr<Lane>> m_lanes;
  std::deque<std::shared_ptr<Ticket>> m_inFlight FM_GUARDED_BY(m_lock);  // in journal order
  std::size_t m_lanesEnded FM_GUARDED_BY(m_lock) = 0;
  std::condition_variable m_laneWork;  // a part to write, room in flight, stop
  std::chrono::steady_clock::time_point m_lastDropLog FM_GUARDED_BY(m_lock){};
  std::uint64_t m_dropsSinceLog FM_GUARDED_BY(m_lock) = 0;
  std::function<void(double)> m_writeTimer;
  std::thread m_delivery;
};

}  // namespace fmrecv
