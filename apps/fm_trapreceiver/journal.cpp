// The alarm journal on SQLite: group commit, bound, sequence kept across restarts (the format
// in journal_format.h; the epochs in journal_epoch.cpp; damaged or removed files in
// journal_recovery.cpp; the earlier format in journal_upgrade.cpp).
#include "journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fm_apps/files.h"
#include "fm_apps/run_log.h"
#include "journal_format.h"
#include "journal_ranges.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

// The appenders' spare buffers: up to this much room in all (as many as a commit under load
// takes in), each with room for a receive batch or so.
constexpr std::size_t kSpareBytes = 32u << 20;
constexpr std::size_t kSparePartMin = 16u << 10;
constexpr std::size_t kSparePartMax = 64u << 10;
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::milliseconds(1000);
// How often the journal looks whether its files are still the ones it has open (a removed or
// replaced journal is noticed within a second), and writes the commit it reached to
// journal-epoch.
constexpr auto kFileCheck = std::chrono::milliseconds(400);
constexpr auto kMarkEvery = std::chrono::milliseconds(1000);
constexpr auto kKeysExpireEvery = std::chrono::seconds(10);  // informs' keys past the window deleted
// The age of the oldest waiting entry is told this finely: one mark of the time per this much.
constexpr auto kAppendMarkEvery = std::chrono::milliseconds(100);

// A run-log line formatted ahead, to be written once a lock is let go.
std::string line(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string line(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

}  // namespace

void JournalBatch::add(const StoredAlarm& alarm) {
  encodeEntry(alarm, records);
  ++count;
}

void JournalBatch::add(const TrapRecord& record) {
  encodeEntry(record, records);
  ++count;
  ++trapCount;
}

void JournalBatch::beginGroup() {
  if (inGroup) endGroup(nullptr);
  if (groupCount == groups.size()) groups.emplace_back();
  Group& g = groups[groupCount];
  g.first = count;
  g.hasKey = false;
  g.kept = false;
  inGroup = true;
}

void JournalBatch::endGroup(const std::string* key) {
  if (!inGroup) return;
  Group& g = groups[groupCount];
  g.end = count;
  g.hasKey = key != nullptr;
  if (key != nullptr) g.key.assign(*key);
  ++groupCount;
  inGroup = false;
}

Journal::~Journal() { close(); }

bool Journal::exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

bool Journal::writeMark(std::uint64_t epoch, std::uint64_t committed, std::string* why) {
  if (m_markPath.empty()) return true;
  std::string failed;
  if (!writeEpochMark(m_markPath, epoch, committed, failed)) {
    if (why != nullptr) *why = failed;
    return false;
  }
  m_markedSeq = committed;
  m_markedAt = std::chrono::steady_clock::now();
  return true;
}

// Opens the journal file at m_path (made when missing) with both connections and their
// statements.
bool Journal::openConnections(std::string& error) {
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  struct stat before {};
  const bool existed = ::stat(m_path.c_str(), &before) == 0;
  if (m_db == nullptr && sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
    error = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
    return false;
  }
  // It holds alarm texts: owner and group only, before SQLite makes its WAL and shared-memory
  // files, which take the journal's mode. A journal made by someone else keeps its own.
  if (!existed) ::chmod(m_path.c_str(), 0640);
  sqlite3_busy_timeout(m_db, 5000);
  // FULL: each commit syncs the write-ahead log, so a committed entry survives a power cut.
  // secure_delete off: a delivered entry is already in the database, so zeroing its bytes on
  // delete (the library's build default here) is only extra writes.
  if (!exec(m_db,
            "pragma journal_mode=WAL; pragma synchronous=FULL; pragma cache_size=-16384; "
            "pragma wal_autocheckpoint=4096; pragma secure_delete=off;",
            error) ||
      !exec(m_db, kJournalSchema, error) || !upgradeEntryTable(error)) {
    return false;
  }
  // A row goes once its last entry is delivered; rows are in sequence order, so the rowid
  // range bounds the delete.
  if (sqlite3_prepare_v2(m_db, "insert into chunk (first_seq, last_seq, entries, records) values (?, ?, ?, ?)", -1,
                         &m_insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db, "delete from chunk where first_seq <= ?1 and last_seq <= ?1", -1, &m_delete,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db,
                         "insert into journal_meta (name, value) values (?, ?) "
                         "on conflict (name) do update set value = excluded.value",
                         -1, &m_meta, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db, "insert or replace into inform_key (key, at) values (?, ?)", -1, &m_key, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(m_db, "delete from inform_key where at < ?", -1, &m_expireKeys, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  fmapp::Lock g(m_readLock);
  if (sqlite3_open_v2(m_path.c_str(), &m_reader, flags, nullptr) != SQLITE_OK) {
    error = m_reader != nullptr ? sqlite3_errmsg(m_reader) : "out of memory";
    return false;
  }
  sqlite3_busy_timeout(m_reader, 5000);
  // From the row holding the entry after ?1 on: found through the rowid, not by a scan.
  if (sqlite3_prepare_v2(m_reader,
                         "select first_seq, entries, records from chunk where first_seq >= "
                         "coalesce((select max(first_seq) from chunk where first_seq <= ?1 + 1), 0) "
                         "order by first_seq",
                         -1, &m_select, nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(m_reader);
    return false;
  }
  return true;
}

// `keepFiles`: the files stay exactly as they are (no checkpoint, no removal of the
// write-ahead log on close), as a file moved aside for inspection must, and as the name of
// a log that another journal may take next must.
void Journal::closeConnections(bool keepFiles) {
  for (sqlite3_stmt** s : {&m_insert, &m_delete, &m_meta, &m_key, &m_expireKeys}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  fmapp::Lock g(m_readLock);
  sqlite3_finalize(m_select);
  m_select = nullptr;
  for (sqlite3** db : {&m_reader, &m_db}) {
    if (*db == nullptr) continue;
    if (keepFiles) sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(*db);
    *db = nullptr;
  }
}

bool Journal::open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory,
                   const JournalStart& start) {
  m_maxBytes = maxBytes;
  m_sync = std::chrono::milliseconds(std::max(syncMs, 0));
  m_inMemory = inMemory;
  {
    fmapp::Lock g(m_lock);
    m_stop = false;
    m_failing = false;
    m_lost.clear();
    m_pendingKeys.clear();
    m_keysAppended = m_keysCommitted = 0;
  }
  m_heldAtOpen.clear();
  m_keysAtOpen.clear();
  m_entriesAtOpen = 0;
  m_trapEntriesAtOpen = 0;
  std::uint64_t heldBytes = 0;  // of the entries held at open
  m_deliveredAtOpen = 0;
  struct stat st {};
  // In memory the spool directory is used when it is there, never made.
  const bool haveDir = inMemory ? ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
                                : fmapp::makeDirectories(dir, fmapp::kSpoolDirectoryMode, why);
  if (!inMemory && !haveDir) return false;
  m_markPath = haveDir ? dir + "/journal-epoch" : std::string();
  EpochMark mark;
  std::string markWhy;
  if (haveDir && !readEpochMark(m_markPath, mark, markWhy)) {
    runLog().RunLog(1, "fm_trapreceiver: %s: taken as missing", markWhy.c_str());
  }
  const std::uint64_t dbHighest = start.databaseAnswered ? start.databaseHighest : 0;
  std::uint64_t hwm = 0;  // the journal's own
  std::string error;
  auto fail = [&](const std::string& what) {
    why = "journal " + m_path + ": " + what;
    closeConnections(false);
    return false;
  };
  if (inMemory) {
    m_path = "(memory)";
  } else {
    m_path = dir + "/journal.sqlite";
    if (::lstat(m_path.c_str(), &st) == 0) {
      std::string damage;
      const std::uint64_t known = std::max(mark.committed, dbHighest);
      if (!inspect(known, damage, error)) return fail(error);
      if (!damage.empty()) {
        // What it still holds goes on; what it lost is told, as far as it is known.
        std::int64_t delivered = 0;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(m_db, "select value from journal_meta where name = 'delivered_seq'", -1, &s, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW) {
          delivered = sqlite3_column_int64(s, 0);
        }
        sqlite3_finalize(s);
        // What the database holds was delivered, whatever the file says.
        delivered = std::max(delivered, static_cast<std::int64_t>(dbHighest));
        Carried carried;
        if (!rebuild("damaged", SeqRanges(), static_cast<std::uint64_t>(std::max<std::int64_t>(delivered, 0)),
                     UINT64_MAX, false, carried, error)) {
          return fail("damaged (" + damage + ") and cannot be replaced: " + error);
        }
        // Sequences after what it holds up to the last one known committed: neither here nor,
        // as far as the database said, stored.
        const std::uint64_t lostFrom = std::max({dbHighest, carried.highest,
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(delivered, 0))});
        const std::uint64_t lostTo = mark.committed;
        const std::uint64_t lostBase = std::max(lostFrom, epochOf(lostTo) << kEpochShift);
        if (lostTo > lostBase) {
          runLog().RunLog(1,
                              "fm_trapreceiver: journal %s is damaged (%s): moved aside as %s; %llu alarms recovered "
                              "from it, up to %llu lost (sequences %llu to %llu)",
                              m_path.c_str(), damage.c_str(), carried.aside.c_str(),
                              static_cast<unsigned long long>(carried.entries),
                              static_cast<unsigned long long>(lostTo - lostBase),
                              static_cast<unsigned long long>(lostBase + 1), static_cast<unsigned long long>(lostTo));
        } else {
          runLog().RunLog(1,
                              "fm_trapreceiver: journal %s is damaged (%s): moved aside as %s; %llu alarms recovered "
                              "from it%s%s",
                              m_path.c_str(), damage.c_str(), carried.aside.c_str(),
                              static_cast<unsigned long long>(carried.entries),
                              carried.unreadable.empty() ? "" : ", the rest unreadable: ", carried.unreadable.c_str());
        }
      }
    } else if (start.history || mark.found) {
      runLog().RunLog(1,
                          "fm_trapreceiver: journal %s is missing although this receiver kept one before: a new "
                          "one is made, nothing recovered from it",
                          m_path.c_str());
    }
    if (!openConnections(error)) return fail(error);
    // Entries up to delivered_seq were committed to the database already; their row stays
    // until its last entry is, and they are neither counted nor read again.
    sqlite3_stmt* s = nullptr;
    const std::string summary =
        "select coalesce(sum(entries), 0), coalesce(sum(length(records)) - 4 * sum(entries), 0), "
        "coalesce(max(last_seq), 0), (select value from journal_meta where name = 'next_seq'), "
        "coalesce((select value from journal_meta where name = 'delivered_seq'), 0) from chunk";
    if (sqlite3_prepare_v2(m_db, summary.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(sqlite3_errmsg(m_db));
    if (sqlite3_step(s) != SQLITE_ROW) {
      sqlite3_finalize(s);
      return fail(sqlite3_errmsg(m_db));
    }
    m_entriesAtOpen = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    heldBytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
    const auto maxSeq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
    const auto keptNext = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
    m_deliveredAtOpen = static_cast<std::uint64_t>(sqlite3_column_int64(s, 4));
    sqlite3_finalize(s);
    hwm = std::max(maxSeq, keptNext > 0 ? keptNext - 1 : 0);
    m_keysAtOpen.clear();
    if (sqlite3_prepare_v2(m_db, "select key, at from inform_key where at >= ? order by at", -1, &s, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(std::time(nullptr)) - kInformWindow.count());
      while (sqlite3_step(s) == SQLITE_ROW) {
        m_keysAtOpen.emplace_back(
            std::string(static_cast<const char*>(sqlite3_column_blob(s, 0)),
                        static_cast<std::size_t>(sqlite3_column_bytes(s, 0))),
            sqlite3_column_int64(s, 1));
      }
    }
    sqlite3_finalize(s);
    // Entries the database holds were delivered, even where the journal did not get to keep
    // that (a crash before the delete, an older copy): they are not written again. Delivery
    // in sequence order puts everything up to the database's highest there; out of order the
    // journal's own mark is all that is known, and the identity makes the rest a replay.
    if (start.databaseInOrder) m_deliveredAtOpen = std::max(m_deliveredAtOpen, std::min(dbHighest, hwm));
    if (sqlite3_prepare_v2(m_db, "select first_seq, last_seq, entries, records from chunk order by first_seq", -1, &s,
                           nullptr) != SQLITE_OK) {
      return fail(sqlite3_errmsg(m_db));
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto first = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      const auto last = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
      const auto entries = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
      if (last > m_deliveredAtOpen) addRange(m_heldAtOpen, std::max(first, m_deliveredAtOpen + 1), last);
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 3));
      for (std::size_t at = 0, i = 0; i < entries && size - at >= 4; ++i) {
        const std::uint32_t length = journal_format::readLe32(p + at);
        const std::size_t len = std::min<std::size_t>(length, size - at - 4);
        if (first + i <= m_deliveredAtOpen) {
          --m_entriesAtOpen;
          heldBytes -= std::min<std::uint64_t>(heldBytes, length);
        } else if (isTrapEntry(p + at + 4, len)) {
          ++m_trapEntriesAtOpen;
        }
        at += 4 + len;
      }
    }
    sqlite3_finalize(s);
  }

  // The next sequence: above everything this receiver may have handed out before.
  bool freshEpoch = false;
  const std::uint64_t next = firstSequence(start, mark, hwm, freshEpoch);
  if (freshEpoch) {
    runLog().RunLog(1,
                    "fm_trapreceiver: the alarm database did not answer at start (%s): this receiver's alarm "
                    "sequences go on in a fresh epoch %llu, from %llu",
                    start.databaseWhy.c_str(), static_cast<unsigned long long>(epochOf(next)),
                    static_cast<unsigned long long>(next));
  }
  {
    fmapp::Lock g(m_lock);
    m_nextSeq = next;
    m_committedSeq = next - 1;
    m_releaseUpTo = 0;
    m_bytes = heldBytes;
    m_appended.clear();
    // What the journal held at start has waited at least since then.
    if (m_entriesAtOpen > 0) m_appended.push_back(AppendMark{m_deliveredAtOpen + 1, std::chrono::steady_clock::now()});
  }
  m_firstOfRun = next;
  m_epoch = epochOf(next);
  if (!inMemory) {
    // Kept before any entry is taken: a crash now must not give these numbers out again.
    sqlite3_bind_text(m_meta, 1, "next_seq", -1, SQLITE_STATIC);
    sqlite3_bind_int64(m_meta, 2, static_cast<sqlite3_int64>(next));
    const int rc = sqlite3_step(m_meta);
    sqlite3_reset(m_meta);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(m_db));
    noteFiles();
  }
  std::string markError;
  if (haveDir && !writeMark(m_epoch, next - 1, &markError)) {
    runLog().RunLog(1, "fm_trapreceiver: %s cannot be written: %s", m_markPath.c_str(), markError.c_str());
    if (!start.databaseAnswered) return fail("the fresh epoch cannot be kept in " + m_markPath);
  }
  m_thread = std::thread([this] { run(); });
  if (m_entriesAtOpen > 0) {
    runLog().RunLog(1, "fm_trapreceiver: journal %s holds %llu alarms from before, delivered first",
                        m_path.c_str(), static_cast<unsigned long long>(m_entriesAtOpen));
  }
  return true;
}

void Journal::close() {
  {
    fmapp::Lock g(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_committed.notify_all();
  if (m_thread.joinable()) {
    m_thread.join();
    std::uint64_t committed = 0;
    {
      fmapp::Lock g(m_lock);
      committed = m_committedSeq;
    }
    if (committed > m_markedSeq) writeMark(m_epoch, committed);
  }
  closeConnections(false);
}

Journal::Append Journal::append(const StoredAlarm& alarm) {
  JournalBatch one;
  one.add(alarm);
  const AppendTally t = append(one);
  return t.accepted == 1 ? Append::Accepted : t.full == 1 ? Append::Full : Append::Failing;
}

AppendTally Journal::append(JournalBatch& batch) {
  AppendTally tally;
  if (batch.inGroup) batch.endGroup(nullptr);
  if (batch.count == 0 && batch.groupCount == 0) return tally;
  const std::size_t handed = batch.records.size();
  const std::uint64_t bytes = handed - 4 * batch.count;
  bool first;
  // Read before the lock: a receive thread waits for it, the clock need not.
  const auto now = std::chrono::steady_clock::now();
  {
    fmapp::Lock g(m_lock);
    const std::uint64_t firstTaken = m_nextSeq;
    if (m_failing) {
      tally.failing = batch.count;
      tally.trapsFailing = batch.trapCount;
      for (std::size_t k = 0; k < batch.groupCount; ++k) batch.groups[k].kept = false;
      batch.records.clear();
      batch.count = 0;
      return tally;
    }
    first = m_pendingCount == 0 && m_pendingKeys.empty();
    if (m_pendingCount == 0) m_pendingFirst = m_nextSeq;
    if (m_bytes + bytes <= m_maxBytes) {
      if (batch.count > 0) m_pendingParts.push_back(std::move(batch.records));
      m_pendingCount += batch.count;
      m_nextSeq += batch.count;
      m_bytes += bytes;
      tally.accepted = batch.count;
      tally.trapsAccepted = batch.trapCount;
      for (std::size_t k = 0; k < batch.groupCount; ++k) batch.groups[k].kept = true;
    } else {
      // Near the bound: entry by entry, as single appends would be, and a group only whole (the
      // rare case that copies).
      std::string taken;
      const auto* p = reinterpret_cast<const unsigned char*>(batch.records.data());
      std::vector<std::size_t> starts(batch.count + 1);
      for (std::size_t at = 0, i = 0; i <= batch.count; ++i) {
        starts[i] = at;
        if (i < batch.count) at += 4 + journal_format::readLe32(p + at);
      }
      auto size = [&](std::size_t from, std::size_t to) { return starts[to] - starts[from] - 4 * (to - from); };
      auto traps = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t e = from; e < to; ++e) n += isTrapEntry(p + starts[e] + 4, starts[e + 1] - starts[e] - 4);
        return n;
      };
      auto take = [&](std::size_t from, std::size_t to) FM_NO_THREAD_SAFETY_ANALYSIS {  // m_lock held
        taken.append(batch.records, starts[from], starts[to] - starts[from]);
        m_pendingCount += to - from;
        m_nextSeq += to - from;
        m_bytes += size(from, to);
        tally.accepted += to - from;
        tally.trapsAccepted += traps(from, to);
      };
      std::size_t i = 0;
      for (std::size_t k = 0; k <= batch.groupCount; ++k) {
        // The entries before group k one by one, then group k whole or not at all.
        const std::size_t groupFirst = k < batch.groupCount ? batch.groups[k].first : batch.count;
        for (; i < groupFirst; ++i) {
          if (m_bytes + size(i, i + 1) <= m_maxBytes) {
            take(i, i + 1);
          } else {
            ++tally.full;
            tally.trapsFull += traps(i, i + 1);
          }
        }
        if (k == batch.groupCount) break;
        JournalBatch::Group& group = batch.groups[k];
        group.kept = m_bytes + size(group.first, group.end) <= m_maxBytes;
        if (group.kept) {
          take(group.first, group.end);
        } else {
          tally.full += group.end - group.first;
          tally.trapsFull += traps(group.first, group.end);
        }
        i = group.end;
      }
      if (!taken.empty()) m_pendingParts.push_back(std::move(taken));
      batch.records.clear();
    }
    for (std::size_t k = 0; k < batch.groupCount; ++k) {
      JournalBatch::Group& group = batch.groups[k];
      if (!group.kept || !group.hasKey) continue;
      m_pendingKeys.emplace_back();
      m_pendingKeys.back().swap(group.key);
      ++m_keysAppended;
    }
    if (tally.accepted == batch.count && batch.count > 0) {
      // The batch's buffer went to the journal: one of an earlier batch takes its place.
      batch.records.clear();
      if (!m_spareParts.empty()) {
        batch.records.swap(m_spareParts.back());
        m_spareParts.pop_back();
        m_spareBytes -= batch.records.capacity();
      }
    }
    first = first && (m_pendingCount > 0 || !m_pendingKeys.empty());
    if (m_nextSeq > firstTaken) noteAppended(firstTaken, now);
  }
  batch.count = 0;
  // Without a spare, room for a batch like this one, made here rather than grown entry by entry.
  const std::size_t room = std::max(handed, kSparePartMin);
  if (batch.records.capacity() < room) batch.records.reserve(room);
  if (first) m_wake.notify_one();
  return tally;
}

bool Journal::makeDurable(std::chrono::milliseconds timeout) {
  fmapp::Lock g(m_lock);
  const std::uint64_t target = m_nextSeq - 1;
  const std::uint64_t keys = m_keysAppended;
  auto done = [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_committedSeq >= target && m_keysCommitted >= keys; };
  // While the journal cannot be written, the receive thread does not wait for a commit that is
  // not coming: the inform's retransmission asks again.
  if (done() || m_failing) return done();
  if (!m_urgent) {
    // Someone (an inform's sender) waits for these: the sync interval is not waited out.
    m_urgent = true;
    m_wake.notify_one();
  }
  m_committed.wait_for(g.native(), timeout,
                       [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return done() || m_failing || !m_thread.joinable(); });
  return done();
}

bool Journal::waitCommitted(std::uint64_t afterSeq, std::chrono::milliseconds timeout) {
  fmapp::Lock g(m_lock);
  return m_committed.wait_for(g.native(), timeout,
                             [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_committedSeq > afterSeq || m_stop; }) &&
         m_committedSeq > afterSeq;
}

void Journal::release(std::uint64_t seq, std::uint64_t bytes) {
  std::vector<Recent> dropped;  // freed after the lock: the receive threads wait for it
  fmapp::Lock g(m_lock);
  while (!m_held.empty() && m_held.front().seq <= seq) m_held.pop_front();
  while (!m_recent.empty() && m_recent.front().first + m_recent.front().count - 1 <= seq) {
    m_recentBytes -= m_recent.front().records->size();
    dropped.push_back(std::move(m_recent.front()));
    m_recent.pop_front();
  }
  m_releaseUpTo = std::max(m_releaseUpTo, seq);
  m_bytes -= std::min(m_bytes, bytes);
  // A mark goes once every entry it dates is delivered: those up to the next mark's first.
  while (!m_appended.empty() &&
         (m_appended.size() > 1 ? m_appended[1].first - 1 : m_nextSeq - 1) <= m_releaseUpTo) {
    m_appended.pop_front();
  }
}

void Journal::noteAppended(std::uint64_t firstSeq, std::chrono::steady_clock::time_point at) {
  if (!m_appended.empty() && at - m_appended.back().at < kAppendMarkEvery) return;
  m_appended.push_back(AppendMark{firstSeq, at});
}

std::uint64_t Journal::oldestWaitingSeconds(std::chrono::steady_clock::time_point now) const {
  fmapp::Lock g(m_lock);
  if (m_appended.empty() || now <= m_appended.front().at) return 0;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - m_appended.front().at);
  return static_cast<std::uint64_t>(waited.count());
}

std::uint64_t Journal::bytesHeld() const {
  fmapp::Lock g(m_lock);
  return m_bytes;
}

// Decodes the entries after `afterSeq` of `entries` consecutive records from `first` on into
// out[n..], up to `limit` in all; returns the new n.
std::size_t Journal::readRecords(const unsigned char* p, std::size_t size, std::uint64_t first,
                                 std::uint64_t entries, std::uint64_t afterSeq, std::size_t limit, std::size_t n,
                                 std::vector<JournaledAlarm>& out) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries && n < limit; ++i) {
    const std::uint64_t seq = first + i;
    const std::uint32_t length = size - at >= 4 ? journal_format::readLe32(p + at) : 0;
    if (size - at < 4 || size - at - 4 < length) {
      // SQLite guards the bytes; a row this code cannot read is reported, never delivered.
      runLog().RunLog(1, "fm_trapreceiver: journal entries %llu-%llu of %s are unreadable, skipped",
                          static_cast<unsigned long long>(seq), static_cast<unsigned long long>(first + entries - 1),
                          m_path.c_str());
      break;
    }
    at += 4;
    if (seq > afterSeq) {
      if (n == out.size()) grow(out);
      JournaledAlarm& j = out[n];
      if (decodeEntry(p + at, length, j)) {
        j.seq = seq;
        ++n;
      } else {
        runLog().RunLog(1, "fm_trapreceiver: journal entry %llu of %s is unreadable (%u bytes), skipped",
                            static_cast<unsigned long long>(seq), m_path.c_str(), length);
      }
    }
    at += length;
  }
  return n;
}

// With m_lock held, in the same hold that publishes the commit. What it lets go of goes to
// `dropped`, for the caller to free once the lock is released.
void Journal::keepRecent(std::shared_ptr<const std::string> kept, std::size_t count, std::uint64_t firstSeq,
                         std::vector<Recent>& dropped) {
  // Only consecutive commits: a gap would hide entries from the delivery.
  if (!m_recent.empty() && m_recent.back().first + m_recent.back().count != firstSeq) {
    for (Recent& r : m_recent) dropped.push_back(std::move(r));
    m_recent.clear();
    m_recentBytes = 0;
  }
  m_recentBytes += kept->size();
  m_recent.push_back(Recent{firstSeq, count, std::move(kept)});
  while (m_recentBytes > kRecentBytes && m_recent.size() > 1) {
    m_recentBytes -= m_recent.front().records->size();
    dropped.push_back(std::move(m_recent.front()));
    m_recent.pop_front();
  }
}

// True when the entries after `afterSeq` are all among the recent commits (then `out` has
// them, up to `limit`); false when some must come from the file.
bool Journal::readRecent(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out) {
  m_reading.clear();
  {
    fmapp::Lock g(m_lock);
    if (m_recent.empty() || afterSeq + 1 < m_recent.front().first) return false;
    std::size_t entries = 0;
    for (const Recent& r : m_recent) {
      if (entries >= limit) break;
      if (r.first + r.count - 1 <= afterSeq) continue;
      m_reading.push_back(r);
      entries += r.count;
    }
  }
  std::size_t n = 0;
  for (const Recent& r : m_reading) {
    n = readRecords(reinterpret_cast<const unsigned char*>(r.records->data()), r.records->size(), r.first, r.count,
                    afterSeq, limit, n, out);
  }
  m_reading.clear();
  trim(out, n);
  return true;
}

// Entries a read no longer needs keep their texts' buffers here for the next one, so that the
// delivery's batches, growing and shrinking, do not allocate them again and again.
void Journal::grow(std::vector<JournaledAlarm>& out) {
  if (m_spareEntries.empty()) {
    out.emplace_back();
    return;
  }
  out.push_back(std::move(m_spareEntries.back()));
  m_spareEntries.pop_back();
}

void Journal::trim(std::vector<JournaledAlarm>& out, std::size_t n) {
  while (out.size() > n) {
    m_spareEntries.push_back(std::move(out.back()));
    out.pop_back();
  }
}

bool Journal::read(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out,
                   std::uint64_t* through) {
  std::uint64_t committed;
  {
    // Taken before the read: every entry up to it is committed, so the read sees it.
    fmapp::Lock g(m_lock);
    committed = m_committedSeq;
  }
  if (through != nullptr) *through = committed;
  if (m_inMemory) {
    fmapp::Lock g(m_lock);
    std::size_t n = 0;
    // Copied, as a read of the file decodes a copy: the delivery reads an entry again after it
    // waited for more of a short batch, and after a batch refused alike, until it is released.
    for (const JournaledAlarm& j : m_held) {
      if (n == limit) break;
      if (j.seq <= afterSeq) continue;
      if (n == out.size()) grow(out);
      out[n].seq = j.seq;
      out[n].isTrap = j.isTrap;
      if (j.isTrap) {
        out[n++].trap = j.trap;
      } else {
        out[n++].alarm = j.alarm;
      }
    }
    trim(out, n);
    return true;
  }
  afterSeq = std::max(afterSeq, m_deliveredAtOpen);
  if (readRecent(afterSeq, limit, out)) return true;
  fmapp::Lock g(m_readLock);
  sqlite3_stmt* s = m_select;
  if (s == nullptr) {
    out.clear();
    return false;
  }
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(afterSeq));
  std::size_t n = 0;
  int rc = SQLITE_DONE;
  while (n < limit && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    n = readRecords(static_cast<const unsigned char*>(sqlite3_column_blob(s, 2)),
                    static_cast<std::size_t>(sqlite3_column_bytes(s, 2)),
                    static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)),
                    static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)), afterSeq, limit, n, out);
  }
  sqlite3_reset(s);  // ends the read snapshot, so checkpoints can pass it
  trim(out, n);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    runLog().RunLog(1, "fm_trapreceiver: journal %s cannot be read: %s", m_path.c_str(), sqlite3_errmsg(m_reader));
    return false;
  }
  return true;
}

std::uint64_t Journal::takeLost(std::uint64_t afterSeq, std::uint64_t upTo) {
  fmapp::Lock g(m_lock);
  if (m_lost.empty() || upTo <= afterSeq) return 0;
  const SeqRanges told = without(m_lost, SeqRanges(), afterSeq + 1, upTo);
  // What lies at or before afterSeq was delivered from memory after all: never told.
  m_lost = without(m_lost, SeqRanges{{0, upTo}}, 0, UINT64_MAX);
  return countOf(told);
}

bool Journal::commit(const std::string& records, std::size_t count, std::uint64_t firstSeq,
                     std::uint64_t releaseUpTo, std::uint64_t nextSeq, const std::vector<std::string>& keys,
                     std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(records.data());
  if (m_inMemory) {
    fmapp::Lock g(m_lock);
    for (std::size_t at = 0, i = 0; i < count; ++i) {
      const std::uint32_t size = journal_format::readLe32(p + at);
      m_held.emplace_back();
      m_held.back().seq = firstSeq + i;
      decodeEntry(p + at + 4, size, m_held.back());
      at += 4 + size;
    }
    return true;
  }
  m_commitDamaged = false;
  if (m_db == nullptr) {
    error = "the journal is not open";
    return false;
  }
  if (!exec(m_db, "begin immediate", error)) return false;
  auto step = [&](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return true;
    error = sqlite3_errmsg(m_db);
    return false;
  };
  bool ok = true;
  // Rows of at most kChunkEntries entries and about kChunkBytes.
  for (std::size_t at = 0, i = 0; ok && i < count;) {
    const std::size_t start = at, startIndex = i;
    do {
      at += 4 + journal_format::readLe32(p + at);
      ++i;
    } while (i < count && i - startIndex < kChunkEntries && at - start < kChunkBytes);
    sqlite3_bind_int64(m_insert, 1, static_cast<sqlite3_int64>(firstSeq + startIndex));
    sqlite3_bind_int64(m_insert, 2, static_cast<sqlite3_int64>(firstSeq + i - 1));
    sqlite3_bind_int64(m_insert, 3, static_cast<sqlite3_int64>(i - startIndex));
    sqlite3_bind_blob(m_insert, 4, p + start, static_cast<int>(at - start), SQLITE_STATIC);
    ok = step(m_insert);
  }
  auto keep = [&](const char* name, std::uint64_t value) {
    sqlite3_bind_text(m_meta, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_int64(m_meta, 2, static_cast<sqlite3_int64>(value));
    return step(m_meta);
  };
  if (ok && releaseUpTo > 0) {
    sqlite3_bind_int64(m_delete, 1, static_cast<sqlite3_int64>(releaseUpTo));
    ok = step(m_delete) && keep("delivered_seq", releaseUpTo);
  }
  // In the commit of their informs' entries: a retransmission after a crash finds them.
  const auto now = static_cast<sqlite3_int64>(std::time(nullptr));
  for (std::size_t k = 0; ok && k < keys.size(); ++k) {
    sqlite3_bind_blob(m_key, 1, keys[k].data(), static_cast<int>(keys[k].size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_key, 2, now);
    ok = step(m_key);
  }
  if (ok && std::chrono::steady_clock::now() - m_keysExpiredAt >= kKeysExpireEvery) {
    sqlite3_bind_int64(m_expireKeys, 1, now - kInformWindow.count());
    ok = step(m_expireKeys);
    m_keysExpiredAt = std::chrono::steady_clock::now();
  }
  ok = ok && keep("next_seq", nextSeq);
  if (ok && exec(m_db, "commit", error)) return true;
  const int code = sqlite3_errcode(m_db) & 0xff;
  m_commitDamaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
  std::string ignored;
  if (!sqlite3_get_autocommit(m_db)) exec(m_db, "rollback", ignored);
  return false;
}

void Journal::run() {
  std::string writing;  // the entries being committed; kept whole after a failure
  std::vector<std::string> parts;  // the appended batches this commit takes
  std::vector<Recent> dropped;     // recent commits let go of, freed outside the lock
  std::vector<std::string> writingKeys;  // the informs' keys this commit takes
  std::size_t writingCount = 0;
  std::uint64_t writingFirst = 0;
  std::uint64_t released = 0;
  auto retry = kRetryFirst;
  auto lastCommit = std::chrono::steady_clock::now() - m_sync;
  std::string error;
  std::string fault;  // what became of the journal's files, until a rebuild mends it
  fmapp::Lock g(m_lock);
  // A line of the journal thread goes to the run log with m_lock let go: the receive threads
  // take it to append. Called with m_lock held; returns with it held.
  auto say = [&](const std::string& text) FM_NO_THREAD_SAFETY_ANALYSIS {
    g.unlock();
    runLog().RunLog(1, "%s", text.c_str());
    g.lock();
  };
  // After a failure: what was accepted stays in memory, new alarms are refused, and the journal
  // tries again later. False: the stop came, and what is held is lost. Called with m_lock held.
  auto holdAndRetry = [&]() FM_NO_THREAD_SAFETY_ANALYSIS {
    m_failing = true;
    m_committed.notify_all();
    if (m_stop) {
      say(line("fm_trapreceiver: stopping with the journal unwritable: %zu accepted alarms lost",
               writingCount + m_pendingCount));
      return false;
    }
    m_wake.wait_for(g.native(), retry, [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_stop; });
    retry = std::min(retry * 2, kRetryMax);
    return true;
  };
  for (;;) {
    const bool work = m_wake.wait_for(g.native(), kFileCheck, [&]() FM_NO_THREAD_SAFETY_ANALYSIS {
      return m_stop || m_pendingCount > 0 || !m_pendingKeys.empty() || m_releaseUpTo > released || writingCount > 0 ||
             !writingKeys.empty();
    });
    if (!m_inMemory && fault.empty() && m_db != nullptr &&
        std::chrono::steady_clock::now() - m_checkedAt >= kFileCheck) {
      g.unlock();
      fault = checkFiles();
      g.lock();
    }
    if (!fault.empty()) {
      // Nothing more goes into files that are no longer the journal: they are carried over first.
      const std::uint64_t writingBytes = writing.size() - 4 * writingCount;
      g.unlock();
      const bool mended = rebuildRunning(fault, writingBytes, error);
      g.lock();
      if (!mended) {
        if (!m_failing) {
          m_failing = true;  // refused from here on, before the line is written
          say(line("fm_trapreceiver: journal %s was %s and cannot be made again (%s): %zu accepted alarms held in "
                   "memory, new alarms dropped until it can",
                   m_path.c_str(), fault.c_str(), error.c_str(), writingCount + m_pendingCount));
        }
        if (!holdAndRetry()) return;
        continue;
      }
      fault.clear();
      const bool wasFailing = m_failing;
      m_failing = false;
      retry = kRetryFirst;
      if (wasFailing) say(line("fm_trapreceiver: journal %s writable again", m_path.c_str()));
    }
    if (!work) {
      // Quiet: the last commits are witnessed now, not only with the next one.
      if (!m_inMemory && !m_failing && m_committedSeq > m_markedSeq &&
          std::chrono::steady_clock::now() - m_markedAt >= kMarkEvery) {
        const std::uint64_t seq = m_committedSeq;
        g.unlock();
        writeMark(m_epoch, seq);
        g.lock();
      }
      continue;
    }
    // Group commit: at most one commit per sync interval; a stop, or a caller waiting for
    // durability, commits at once.
    m_wake.wait_until(g.native(), lastCommit + m_sync, [&]() FM_NO_THREAD_SAFETY_ANALYSIS { return m_stop || m_urgent; });
    m_urgent = false;
    parts.swap(m_pendingParts);
    for (std::string& key : m_pendingKeys) writingKeys.push_back(std::move(key));
    m_pendingKeys.clear();
    if (writingCount == 0) writingFirst = m_pendingFirst;
    writingCount += m_pendingCount;  // after a failed commit, the sequences follow on
    m_pendingCount = 0;
    const std::uint64_t releaseUpTo = m_releaseUpTo;
    const std::uint64_t nextSeq = m_nextSeq;
    const bool stopping = m_stop;
    g.unlock();
    dropped.clear();
    for (std::string& part : parts) writing += part;
    const bool ok = commit(writing, writingCount, writingFirst, releaseUpTo, nextSeq, writingKeys, error);
    // Copied before the lock is taken: the receive threads wait for it.
    std::shared_ptr<const std::string> recent;
    if (ok && writingCount > 0 && !m_inMemory) recent = std::make_shared<const std::string>(writing);
    // Emptied, the batches' buffers go back as spares; one too small or too large to be one is
    // freed here, outside the lock.
    for (std::string& part : parts) {
      if (part.capacity() < kSparePartMin || part.capacity() > kSparePartMax) {
        std::string().swap(part);
      } else {
        part.clear();
      }
    }
    g.lock();
    for (std::string& part : parts) {
      if (part.capacity() < kSparePartMin) continue;
      if (m_spareBytes + part.capacity() > kSpareBytes) break;
      m_spareBytes += part.capacity();
      m_spareParts.push_back(std::move(part));
    }
    parts.clear();
    lastCommit = std::chrono::steady_clock::now();
    if (ok) {
      if (writingCount > 0) m_committedSeq = writingFirst + writingCount - 1;
      m_keysCommitted += writingKeys.size();
      writingKeys.clear();
      if (recent) keepRecent(std::move(recent), writingCount, writingFirst, dropped);
      writing.clear();
      writingCount = 0;
      released = releaseUpTo;
      const bool wasFailing = m_failing;
      m_failing = false;
      retry = kRetryFirst;
      m_committed.notify_all();
      if (wasFailing) say(line("fm_trapreceiver: journal %s writable again", m_path.c_str()));
      if (stopping && m_pendingCount == 0 && m_pendingKeys.empty() && m_releaseUpTo == released) return;
      if (!m_inMemory && m_committedSeq > m_markedSeq && lastCommit - m_markedAt >= kMarkEvery) {
        const std::uint64_t seq = m_committedSeq;
        g.unlock();
        writeMark(m_epoch, seq);  // a witness that lags is still a true one: a failure waits for the next
        g.lock();
      }
      continue;
    }
    if (m_commitDamaged) fault = "found damaged (" + error + ")";
    if (!m_failing) {
      m_failing = true;  // refused from here on, before the line is written
      say(line("fm_trapreceiver: journal %s cannot be written (%s): %zu accepted alarms held in memory, new "
               "alarms dropped until it can",
               m_path.c_str(), error.c_str(), writingCount));
    }
    if (!holdAndRetry()) return;
  }
}

}  // namespace fmrecv
