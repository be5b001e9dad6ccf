// The receiver's local journal: every alarm a plug-in hands over is appended here before it
// counts as accepted, and stays until the alarm database has committed it. SQLite in WAL mode
// with synchronous=FULL; one journal thread does every write (group commit of what arrived
// since the last commit, and the deletes of delivered entries); the delivery thread reads
// through a connection of its own. A commit stores what arrived since the last one as one row
// (or a few, see kChunkEntries) of consecutive entries, so SQLite's cost is paid per commit,
// not per alarm; a row goes once all its entries are delivered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alarm_writer.h"
#include "fm_trapreceiver/trap_plugin.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fmrecv {

// Bytes an entry is accounted for against the journal's bound.
std::uint64_t journalBytes(const StoredAlarm& alarm);

// 1 to 64 letters, digits, '.', '_' or '-': what a receiver id may be.
bool validReceiverId(const std::string& id);

// The receiver's identity: `configured` when set (letters, digits, '.', '_', '-', 1-64 of them),
// else the id kept in `dir`/receiver-id, made once at random. Empty with `why` on failure.
std::string receiverIdentity(const std::string& dir, const std::string& configured, std::string& why);

// Alarms encoded ahead of one Journal::append, e.g. by a receive thread for its whole batch:
// the encoding happens outside the journal's lock, and the lock is taken once.
struct JournalBatch {
  std::string records;  // per entry: its length (4 bytes, little-endian), then the record
  std::size_t count = 0;
  void add(const StoredAlarm& alarm);
  void clear() {
    records.clear();
    count = 0;
  }
};

// What one Journal::append did with the entries of a batch.
struct AppendTally {
  std::size_t accepted = 0;
  std::size_t full = 0;     // refused: the bound is reached
  std::size_t failing = 0;  // refused: the journal cannot be written at present
};

class Journal {
public:
  enum class Append { Accepted, Full, Failing };

  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (creating the directory and the file when missing) `dir`/journal.sqlite and starts the
  // journal thread. `maxBytes` bounds the entries held, `syncMs` the time between commits.
  // `inMemory`: entries are held in memory only (no file, lost with the process), for measuring
  // what the file costs.
  bool open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory = false);
  // Commits what is pending and stops the journal thread.
  void close();

  // From the receive thread; never waits for the disk. Full: the bound is reached; Failing: the
  // journal cannot be written at present. Neither keeps the alarm.
  Append append(const StoredAlarm& alarm);
  // The batch's entries in order, each accepted or refused as the single append would. Takes
  // the batch's buffer (no copy under the journal's lock) and leaves the batch empty, with a
  // spare buffer of an earlier batch in its place.
  AppendTally append(JournalBatch& batch);
  // Returns once everything appended before the call is committed (true), or false when
  // `timeout` passed first (as it does while the journal cannot be written). The commit it waits
  // for starts at once, not at the end of the sync interval.
  bool makeDurable(std::chrono::milliseconds timeout);

  // Committed entries after `afterSeq`, in order, at most `limit` (replacing `out`'s content).
  // False when the journal could not be read. In memory, each entry is handed out only once.
  bool read(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out);
  // Entries up to `seq` are delivered: deleted with the next commit. `bytes`: their journalBytes.
  void release(std::uint64_t seq, std::uint64_t bytes);
  // Waits until an entry after `afterSeq` is committed or `timeout` passes; true when one is.
  bool waitCommitted(std::uint64_t afterSeq, std::chrono::milliseconds timeout);

  // The delivery thread will not come back: close() leaves its connection open for it.
  void abandonReader() { m_reader = nullptr; m_select = nullptr; }

  std::uint64_t entriesAtOpen() const { return m_entriesAtOpen; }
  std::uint64_t bytesHeld() const;

  // Entries per journal row at most; a commit of more writes several rows.
  static constexpr std::size_t kChunkEntries = 4096;

private:
  void run();
  bool commit(const std::string& records, std::size_t count, std::uint64_t firstSeq, std::uint64_t releaseUpTo,
              std::uint64_t nextSeq, std::string& error);
  bool exec(sqlite3* db, const char* sql, std::string& error);
  bool upgradeEntryTable(std::string& error);
  struct Recent;
  void keepRecent(std::shared_ptr<const std::string> records, std::size_t count, std::uint64_t firstSeq,
                  std::vector<Recent>& dropped);
  bool readRecent(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out);
  std::size_t readRecords(const unsigned char* p, std::size_t size, std::uint64_t first, std::uint64_t entries,
                          std::uint64_t afterSeq, std::size_t limit, std::size_t n, std::vector<JournaledAlarm>& out);

  sqlite3* m_db = nullptr;      // the journal thread's
  sqlite3* m_reader = nullptr;  // the delivery thread's
  sqlite3_stmt* m_insert = nullptr;
  sqlite3_stmt* m_delete = nullptr;
  sqlite3_stmt* m_meta = nullptr;
  sqlite3_stmt* m_select = nullptr;
  std::string m_path;
  std::uint64_t m_maxBytes = 0;
  std::chrono::milliseconds m_sync{10};
  std::uint64_t m_entriesAtOpen = 0;
  std::uint64_t m_deliveredAtOpen = 0;  // entries up to it were delivered before this start
  bool m_inMemory = false;
  std::deque<JournaledAlarm> m_held;  // in memory only: the committed entries

  // The latest commits' records, consecutive and oldest first, up to kRecentBytes: a delivery
  // that has caught up takes its entries from here rather than reading back what the journal
  // thread just wrote. Older entries (those of an earlier start, or pushed out while the
  // database was away) are read from the file.
  struct Recent {
    std::uint64_t first = 0;
    std::size_t count = 0;
    std::shared_ptr<const std::string> records;
  };
  static constexpr std::size_t kRecentBytes = 32u << 20;
  std::deque<Recent> m_recent;
  std::size_t m_recentBytes = 0;
  std::vector<Recent> m_reading;  // the delivery thread's: the pieces of one read

  mutable std::mutex m_lock;
  std::condition_variable m_wake;       // the journal thread: work or stop
  std::condition_variable m_committed;  // makeDurable() and waitCommitted()
  // Appended, not yet committed: m_pendingCount entries from m_pendingFirst on, in the buffers
  // of the batches that brought them (encoded as in JournalBatch), in order. The journal thread
  // joins them outside the lock; the emptied buffers go back to the appenders as spares, so
  // that neither a copy nor a fresh page of memory is paid for while the lock is held.
  std::vector<std::string> m_pendingParts;
  std::vector<std::string> m_spareParts;
  std::size_t m_spareBytes = 0;  // their capacity
  std::size_t m_pendingCount = 0;
  std::uint64_t m_pendingFirst = 0;
  std::uint64_t m_nextSeq = 1;       // the next entry's sequence (kept in the journal)
  std::uint64_t m_committedSeq = 0;  // every entry up to it is committed
  std::uint64_t m_releaseUpTo = 0;   // delivered entries to delete with the next commit
  std::uint64_t m_bytes = 0;         // journalBytes of entries pending or held
  bool m_failing = false;
  bool m_stop = false;
  bool m_urgent = false;  // a caller waits in makeDurable(): commit without waiting for the interval
  std::thread m_thread;
};

}  // namespace fmrecv
