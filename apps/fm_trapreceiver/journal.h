// The receiver's local journal: every alarm a plug-in hands over is appended here before it
// counts as accepted, and stays until the alarm database has committed it. SQLite in WAL mode
// with synchronous=FULL; one journal thread does every write (group commit of what arrived
// since the last commit, and the deletes of delivered entries); the delivery thread reads
// through a connection of its own. A commit stores what arrived since the last one as one row
// (or a few, see kChunkEntries) of consecutive entries, so SQLite's cost is paid per commit,
// not per alarm; a row goes once all its entries are delivered.
//
// Identity: an entry's sequence, with the receiver id, names its alarm in the database for
// good, so a sequence is never handed out twice, whatever becomes of the file. A start takes
// the next one above the journal's own high-water mark, above the last commit a small file
// beside it (journal-epoch) witnessed, and above the database's highest for this receiver; when
// the database does not answer, a fresh epoch (the high bits, kEpochShift) is taken instead. A
// damaged journal, or one that ends before its witnessed commits, is moved aside (never
// deleted) and what it still holds is carried into a new one; a journal removed, replaced,
// truncated or cut while the receiver runs is noticed within a second and rebuilt the same way
// from the files still open and the commits still in memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_writer.h"
#include "fm_apps/mutex.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "journal_epoch.h"
#include "journal_format.h"
#include "journal_ranges.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fmrecv {

// Alarms encoded ahead of one Journal::append, e.g. by a receive thread for its whole batch:
// the encoding happens outside the journal's lock, and the lock is taken once.
//
// Groups: the entries one datagram made go into the journal together or not at all, and so does
// an inform's key (what a retransmission of it is known by), in the same commit as its entries.
// Journal::append says of each group whether it was kept.
struct JournalBatch {
  std::string records;  // per entry: its length (4 bytes, little-endian), then the record
  std::size_t count = 0;
  struct Group {
    std::size_t first = 0, end = 0;  // its entries: [first, end) of this batch
    bool hasKey = false;
    std::string key;
    bool kept = false;  // set by Journal::append
  };
  // groups[0..groupCount) are this batch's; the rest keep their strings' room for later ones.
  std::vector<Group> groups;
  std::size_t groupCount = 0;
  bool inGroup = false;

  std::size_t trapCount = 0;  // of `count`, the trap records
  void add(const StoredAlarm& alarm);
  void add(const TrapRecord& record);
  // Entries added from here to endGroup() are one group; `key`, when given, goes with them.
  void beginGroup();
  void endGroup(const std::string* key);
  void clear() {
    records.clear();
    count = 0;
    trapCount = 0;
    groupCount = 0;
    inGroup = false;
  }
};

// How long the keys of kept informs stay in the journal: the window in which a retransmission
// is answered again rather than dispatched again, across restarts too.
constexpr std::chrono::seconds kInformWindow{60};

// What one Journal::append did with the entries of a batch.
struct AppendTally {
  std::size_t accepted = 0;
  std::size_t full = 0;     // refused: the bound is reached
  std::size_t failing = 0;  // refused: the journal cannot be written at present
  // Of those, the trap records.
  std::size_t trapsAccepted = 0, trapsFull = 0, trapsFailing = 0;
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
  // what the file costs. `start`: see JournalStart (the default: a database that holds nothing
  // of this receiver).
  bool open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory = false,
            const JournalStart& start = JournalStart());
  // Commits what is pending and stops the journal thread.
  void close();

  // One alarm on its own (the receive path appends whole batches); never waits for the disk.
  // Full: the bound is reached; Failing: the journal cannot be written at present. Neither keeps
  // the alarm.
  Append append(const StoredAlarm& alarm);
  // The batch's entries in order, each accepted or refused as the single append would (a
  // group's all together: near the bound a group is kept only when all of it fits). Takes the
  // batch's buffer (no copy under the journal's lock) and leaves the batch without entries,
  // with a spare buffer of an earlier batch in its place; its groups stay, each with `kept` set
  // (a key of a kept group is taken, committed with its entries).
  AppendTally append(JournalBatch& batch);
  // Returns once everything appended before the call (entries and keys) is committed (true),
  // or false when `timeout` passed first, and at once while the journal cannot be written. The
  // commit it waits for starts at once, not at the end of the sync interval.
  bool makeDurable(std::chrono::milliseconds timeout);
  // The keys of informs kept within kInformWindow before this start, with the time (seconds
  // since 1970) each was committed.
  const std::vector<std::pair<std::string, std::int64_t>>& informKeysAtOpen() const { return m_keysAtOpen; }

  // Committed entries after `afterSeq`, in order, at most `limit` (replacing `out`'s content).
  // False when the journal could not be read. An entry is read again by every read after a
  // sequence before it, until it is released (in memory too).
  // `through`, when given, is set to a sequence up to which every committed entry was seen:
  // when `out` comes back empty, nothing after `afterSeq` up to it is left to read.
  bool read(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out,
            std::uint64_t* through = nullptr);
  // Entries up to `seq` are delivered: deleted with the next commit. `bytes`: their journalBytes.
  void release(std::uint64_t seq, std::uint64_t bytes);
  // Waits until an entry after `afterSeq` is committed or `timeout` passes; true when one is.
  bool waitCommitted(std::uint64_t afterSeq, std::chrono::milliseconds timeout);

  // Entries lost with a journal that was damaged, removed or replaced while running and that
  // neither the files still open nor memory held any more: the number of them after
  // `afterSeq` up to `upTo`, each told once.
  std::uint64_t takeLost(std::uint64_t afterSeq, std::uint64_t upTo);

  // The delivery thread will not come back: close() leaves its connection open for it.
  void abandonReader() {
    fmapp::Lock g(m_readLock);
    m_reader = nullptr;
    m_select = nullptr;
  }

  // How long the oldest entry not yet released has waited since it was appended (entries held
  // at open: since the open), in whole seconds; 0 when none waits.
  std::uint64_t oldestWaitingSeconds(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) const;

  std::uint64_t entriesAtOpen() const { return m_entriesAtOpen; }
  std::uint64_t trapEntriesAtOpen() const { return m_trapEntriesAtOpen; }  // of those, trap records
  std::uint64_t bytesHeld() const;

  // Entries per journal row at most; a commit of more writes several rows.
  static constexpr std::size_t kChunkEntries = ::fmrecv::kChunkEntries;

private:
  // A file as the journal last saw it: a replaced or removed one shows another inode (or none),
  // a truncated one a smaller size (SQLite only ever grows both files here).
  struct FileSeen {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
  };
  // What a rebuild carried into the new journal, and what it could not.
  struct Carried {
    std::uint64_t entries = 0;  // undelivered entries now in the new journal
    std::uint64_t bytes = 0;    // their journalBytes
    SeqRanges lost;             // sequences of undelivered entries found nowhere
    std::string aside;          // the name the old file went to ("" when there was none)
    std::string unreadable;     // why the old file could not be read to its end ("" when it could)
    std::uint64_t highest = 0;  // the highest sequence carried
  };

  void run();
  bool openConnections(std::string& error);
  void closeConnections(bool keepFiles);
  bool inspect(std::uint64_t known, std::string& damage, std::string& error);
  bool rebuild(const char* kind, const SeqRanges& existing, std::uint64_t released, std::uint64_t upTo, bool fromMemory,
               Carried& carried, std::string& error);
  bool rebuildRunning(const std::string& fault, std::uint64_t writingBytes, std::string& error);
  std::string checkFiles();
  void noteFiles();
  bool writeMark(std::uint64_t epoch, std::uint64_t committed, std::string* why = nullptr);
  bool commit(const std::string& records, std::size_t count, std::uint64_t firstSeq, std::uint64_t releaseUpTo,
              std::uint64_t nextSeq, const std::vector<std::string>& keys, std::string& error);
  bool exec(sqlite3* db, const char* sql, std::string& error);
  bool upgradeEntryTable(std::string& error);
  struct Recent;
  void keepRecent(std::shared_ptr<const std::string> records, std::size_t count, std::uint64_t firstSeq,
                  std::vector<Recent>& dropped) FM_REQUIRES(m_lock);
  bool readRecent(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out);
  std::size_t readRecords(const unsigned char* p, std::size_t size, std::uint64_t first, std::uint64_t entries,
                          std::uint64_t afterSeq, std::size_t limit, std::size_t n, std::vector<JournaledAlarm>& out);

  sqlite3* m_db = nullptr;      // the journal thread's
  sqlite3* m_reader FM_GUARDED_BY(m_readLock) = nullptr;  // the delivery thread's (a rebuild replaces it)
  fmapp::Mutex m_readLock;
  sqlite3_stmt* m_insert = nullptr;
  sqlite3_stmt* m_delete = nullptr;
  sqlite3_stmt* m_meta = nullptr;
  sqlite3_stmt* m_key = nullptr;
  sqlite3_stmt* m_expireKeys = nullptr;
  std::chrono::steady_clock::time_point m_keysExpiredAt{};
  std::vector<std::pair<std::string, std::int64_t>> m_keysAtOpen;
  sqlite3_stmt* m_select FM_GUARDED_BY(m_readLock) = nullptr;
  std::string m_path;
  std::string m_markPath;  // journal-epoch: the epoch and the last commit witnessed
  std::uint64_t m_epoch = 0;
  std::uint64_t m_markedSeq = 0;  // the commit journal-epoch names
  std::chrono::steady_clock::time_point m_markedAt{};
  FileSeen m_mainSeen, m_walSeen;
  std::chrono::steady_clock::time_point m_checkedAt{};
  // Sequences that exist (were handed out): those the journal held at open and those from
  // m_firstOfRun on. Other numbers below the next sequence are gaps (a fresh epoch, the
  // database's floor), not entries.
  SeqRanges m_heldAtOpen;
  std::uint64_t m_firstOfRun = 1;
  SeqRanges m_lost FM_GUARDED_BY(m_lock);
  std::uint64_t m_maxBytes = 0;
  std::chrono::milliseconds m_sync{10};
  std::uint64_t m_entriesAtOpen = 0;
  std::uint64_t m_trapEntriesAtOpen = 0;
  std::uint64_t m_deliveredAtOpen = 0;  // entries up to it were delivered before this start
  bool m_inMemory = false;
  std::deque<JournaledAlarm> m_held FM_GUARDED_BY(m_lock);  // in memory only: the committed entries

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
  std::deque<Recent> m_recent FM_GUARDED_BY(m_lock);
  std::size_t m_recentBytes FM_GUARDED_BY(m_lock) = 0;
  std::vector<Recent> m_reading;  // the delivery thread's: the pieces of one read
  std::vector<JournaledAlarm> m_spareEntries;  // the delivery thread's: see grow() and trim()
  void grow(std::vector<JournaledAlarm>& out);
  void trim(std::vector<JournaledAlarm>& out, std::size_t n);

  mutable fmapp::Mutex m_lock;
  std::condition_variable m_wake;       // the journal thread: work or stop
  std::condition_variable m_committed;  // makeDurable() and waitCommitted()
  // Appended, not yet committed: m_pendingCount entries from m_pendingFirst on, in the buffers
  // of the batches that brought them (encoded as in JournalBatch), in order. The journal thread
  // joins them outside the lock; the emptied buffers go back to the appenders as spares, so
  // that neither a copy nor a fresh page of memory is paid for while the lock is held.
  std::vector<std::string> m_pendingParts FM_GUARDED_BY(m_lock);
  std::vector<std::string> m_spareParts FM_GUARDED_BY(m_lock);
  std::size_t m_spareBytes FM_GUARDED_BY(m_lock) = 0;  // their capacity
  std::size_t m_pendingCount FM_GUARDED_BY(m_lock) = 0;
  std::uint64_t m_pendingFirst FM_GUARDED_BY(m_lock) = 0;
  std::vector<std::string> m_pendingKeys FM_GUARDED_BY(m_lock);  // keys appended with the pending entries
  std::uint64_t m_keysAppended FM_GUARDED_BY(m_lock) = 0;        // keys taken since open
  std::uint64_t m_keysCommitted FM_GUARDED_BY(m_lock) = 0;       // of those, committed
  std::uint64_t m_nextSeq FM_GUARDED_BY(m_lock) = 1;       // the next entry's sequence (kept in the journal)
  std::uint64_t m_committedSeq FM_GUARDED_BY(m_lock) = 0;  // every entry up to it is committed
  std::uint64_t m_releaseUpTo FM_GUARDED_BY(m_lock) = 0;   // delivered entries to delete with the next commit
  std::uint64_t m_bytes FM_GUARDED_BY(m_lock) = 0;         // journalBytes of entries pending or held
  // When entries were appended: the first sequence of an append and its time, one mark per
  // kAppendMarkEvery at most, oldest first; a mark goes once what it dates is released.
  struct AppendMark {
    std::uint64_t first;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<AppendMark> m_appended FM_GUARDED_BY(m_lock);
  void noteAppended(std::uint64_t firstSeq, std::chrono::steady_clock::time_point at) FM_REQUIRES(m_lock);
  bool m_failing FM_GUARDED_BY(m_lock) = false;
  bool m_commitDamaged = false;  // the last commit failed on a damaged file (the journal thread's)
  bool m_stop FM_GUARDED_BY(m_lock) = false;
  bool m_urgent FM_GUARDED_BY(m_lock) = false;  // a caller waits in makeDurable(): commit without waiting for the interval
  std::thread m_thread;
};

}  // namespace fmrecv
