// The receiver's alarm delivery: the sink the plug-ins emit into. Each alarm is appended to the
// local journal (never waiting for the alarm database); one delivery thread drains the journal
// in order to the alarm database and removes entries only after their commit, retrying for as
// long as the database is unavailable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_writer.h"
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

class AlarmStore : public AlarmSink {
public:
  // `factory` makes the destination once the receiver id is known.
  explicit AlarmStore(DestinationFactory factory);
  ~AlarmStore() override;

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

  // Appends to the journal at once, or, while a Batch of this store is open on the calling
  // thread, when the batch closes.
  void emit(const StoredAlarm& alarm) override;
  // The same for a trap record.
  void keep(const TrapRecord& record);

  // While one is open, the calling thread's emits into `store` are encoded and kept, and
  // appended to the journal together when it closes (the journal's lock taken once per receive
  // batch, not once per alarm). Until then they count nowhere: like datagrams still in the
  // socket. Close it before makeDurable() for what it holds.
  class Batch {
  public:
    explicit Batch(AlarmStore& store);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

  private:
    AlarmStore* m_store = nullptr;  // null when an outer batch of this thread is open
  };

  // What one datagram made, within an open Batch of the calling thread: its alarms (and an
  // inform's key) go into the journal together or not at all. beginGroup() returns the group's
  // number in the Batch (-1 when none is open: then nothing is grouped); groupResult() tells,
  // once the Batch closed and until the thread opens the next one, whether the group was kept
  // and how many entries it had.
  long beginGroup();
  void endGroup(const std::string* key);
  struct GroupResult {
    bool kept = false;
    std::size_t entries = 0;
  };
  static GroupResult groupResult(long group);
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
  const std::string& receiverId() const { return m_receiverId; }

private:
  void deliver();
  bool pause(std::chrono::milliseconds delay);  // false when the stop came first
  void appendCounted(JournalBatch& batch);  // leaves the batch empty
  void noteDropped(std::uint64_t& counter, std::size_t dropped, const char* reason);
  void noteLost(std::uint64_t lost);  // with m_lock held
  template <typename Entry>
  void stage(const Entry& entry);

  DestinationFactory m_factory;
  std::unique_ptr<AlarmDestination> m_destination;
  Journal m_journal;
  std::string m_receiverId;

  mutable std::mutex m_lock;
  std::condition_variable m_changed;  // delivery progress, outage, stop
  AlarmCounts m_counts;
  bool m_outage = false;
  bool m_stopping = false;
  bool m_delivered = false;  // the delivery thread has ended
  std::uint64_t m_progress = 0;  // batches committed; a stop waits while it moves
  std::uint64_t m_deliveredSeq = 0;  // the delivery's position in the journal
  bool m_destinationOpen = false;    // opened at start (the delivery opens it otherwise)
  std::chrono::steady_clock::time_point m_lastDropLog{};
  std::uint64_t m_dropsSinceLog = 0;
  std::function<void(double)> m_writeTimer;
  std::thread m_delivery;
};

}  // namespace fmrecv
