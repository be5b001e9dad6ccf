// A journal that is damaged, or whose files are removed, replaced, truncated or cut while the
// receiver runs: noticed, moved aside (never deleted), and made again from what its files and
// the recent commits in memory still hold.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "fm_apps/files.h"
#include "fm_apps/run_log.h"
#include "journal.h"
#include "journal_format.h"
#include "journal_ranges.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

// The name a journal file moved aside takes: `path`.<kind>-<UTC time>, made unique.
std::string asideName(const std::string& path, const char* kind) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + "." + kind + "-" + stamp;
  std::string name = base;
  struct stat st {};
  for (int n = 2; ::lstat(name.c_str(), &st) == 0 || ::lstat((name + "-wal").c_str(), &st) == 0; ++n) {
    name = base + "." + std::to_string(n);
  }
  return name;
}

}  // namespace


// What the files look like now that the journal has them open.
void Journal::noteFiles() {
  struct stat st {};
  m_mainSeen = FileSeen();
  m_walSeen = FileSeen();
  if (::stat(m_path.c_str(), &st) == 0) m_mainSeen = FileSeen{true, st.st_dev, st.st_ino, st.st_size};
  if (::stat((m_path + "-wal").c_str(), &st) == 0) m_walSeen = FileSeen{true, st.st_dev, st.st_ino, st.st_size};
  m_checkedAt = std::chrono::steady_clock::now();
}

// Empty while the files are the ones the journal has open, grown or as they were; otherwise
// what became of them.
std::string Journal::checkFiles() {
  m_checkedAt = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) return errno == ENOENT ? "removed" : "";
  if (!m_mainSeen.known || st.st_dev != m_mainSeen.dev || st.st_ino != m_mainSeen.ino) return "replaced";
  if (st.st_size < m_mainSeen.size) return "truncated";
  m_mainSeen.size = st.st_size;
  const std::string wal = m_path + "-wal";
  if (::stat(wal.c_str(), &st) != 0) {
    if (errno == ENOENT && m_walSeen.known) return "left without its write-ahead log";
    return "";
  }
  if (!m_walSeen.known) {
    m_walSeen = FileSeen{true, st.st_dev, st.st_ino, st.st_size};
    return "";
  }
  if (st.st_dev != m_walSeen.dev || st.st_ino != m_walSeen.ino) return "given another write-ahead log";
  if (st.st_size < m_walSeen.size) return "cut (its write-ahead log truncated)";
  m_walSeen.size = st.st_size;
  return "";
}

// Opens the journal file found at start on m_db and judges it without writing to it: empty
// `damage` when it can be used as it is.
bool Journal::inspect(std::uint64_t known, std::string& damage, std::string& error) {
  if (sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    const int rc = m_db != nullptr ? sqlite3_errcode(m_db) & 0xff : SQLITE_NOMEM;
    if (rc != SQLITE_NOTADB && rc != SQLITE_CORRUPT) {
      error = m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory";
      return false;
    }
    damage = sqlite3_errmsg(m_db);
    return true;
  }
  sqlite3_busy_timeout(m_db, 5000);
  auto one = [&](const char* sql, std::string& text, std::int64_t& number) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      text = t != nullptr ? reinterpret_cast<const char*>(t) : "";
      number = sqlite3_column_int64(s, 0);
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) damage = sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
    return rc == SQLITE_ROW;
  };
  std::string text;
  std::int64_t number = 0;
  if (one("pragma quick_check", text, number) && text != "ok") damage = "quick_check: " + text;
  if (!damage.empty()) return true;
  one("select count(*) from sqlite_master where type = 'table' and name in ('chunk', 'journal_meta', 'entry')", text,
      number);
  if (!damage.empty()) return true;
  std::uint64_t hwm = 0;
  if (number > 0) {
    // The tables of an earlier version may lack some of these: each asked on its own.
    for (const char* sql : {"select max(last_seq) from chunk", "select max(seq) from entry",
                            "select value - 1 from journal_meta where name = 'next_seq'"}) {
      std::string t;
      std::int64_t n = 0;
      const std::string before = damage;
      if (one(sql, t, n) && n > 0) hwm = std::max(hwm, static_cast<std::uint64_t>(n));
      if (damage != before && damage.find("no such table") != std::string::npos) damage = before;
      if (!damage.empty()) return true;
    }
  }
  if (hwm < known) {
    damage = "it ends at sequence " + std::to_string(hwm) + ", before sequence " + std::to_string(known) +
             " known committed (an older copy, or truncated, or its write-ahead log cut)";
  }
  return true;
}

// Builds a new journal beside the present one from what it still holds (undelivered rows of
// m_db that read whole, and with `fromMemory` the recent commits for what the file no longer
// gives), closes the present one leaving its files as they are, moves them aside as
// `kind` and puts the new one in its place. `existing`: the sequences that were handed out;
// those of them after `released` up to `upTo` found nowhere are `carried.lost`.
bool Journal::rebuild(const char* kind, const SeqRanges& existing, std::uint64_t released, std::uint64_t upTo,
                      bool fromMemory, Carried& carried, std::string& error) {
  const std::string temp = m_path + ".rebuild";
  for (const char* suffix : {"", "-journal"}) ::unlink((temp + suffix).c_str());
  sqlite3* fresh = nullptr;
  sqlite3_stmt* insert = nullptr;
  auto done = [&](bool ok) {
    if (!ok && error.empty()) error = fresh != nullptr ? sqlite3_errmsg(fresh) : "out of memory";
    sqlite3_finalize(insert);
    if (fresh != nullptr) sqlite3_close(fresh);
    if (!ok) {
      for (const char* suffix : {"", "-journal"}) ::unlink((temp + suffix).c_str());
    }
    return ok;
  };
  // A rollback journal rather than a write-ahead log: the file is renamed into place once
  // closed, and a log keeps its main file's name.
  if (sqlite3_open_v2(temp.c_str(), &fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK ||
      ::chmod(temp.c_str(), 0640) != 0 ||
      !exec(fresh, "pragma journal_mode=DELETE; pragma synchronous=FULL;", error) || !exec(fresh, kJournalSchema, error) ||
      !exec(fresh, "begin immediate", error) ||
      sqlite3_prepare_v2(fresh, "insert into chunk (first_seq, last_seq, entries, records) values (?, ?, ?, ?)", -1,
                         &insert, nullptr) != SQLITE_OK) {
    return done(false);
  }
  SeqRanges covered;
  auto put = [&](std::uint64_t first, std::uint64_t count, const unsigned char* p, std::size_t size) {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(first + count - 1));
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(count));
    sqlite3_bind_blob(insert, 4, p, static_cast<int>(size), SQLITE_STATIC);
    const bool ok = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    if (!ok) return false;
    addRange(covered, first, first + count - 1);
    carried.highest = std::max(carried.highest, first + count - 1);
    for (std::size_t at = 0, i = 0; i < count; ++i) {
      const std::uint32_t length = journal_format::readLe32(p + at);
      if (first + i > released) {
        ++carried.entries;
        carried.bytes += length;
      }
      at += 4 + length;
    }
    return true;
  };
  if (m_db != nullptr) {
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v2(
        m_db, "select first_seq, last_seq, entries, records from chunk where last_seq > ?1 order by first_seq", -1, &s,
        nullptr);
    if (rc == SQLITE_OK) {
      sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(released));
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        const auto first = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
        const auto last = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
        const auto entries = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
        const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 3));
        if (entries == 0 || last != first + entries - 1 || !wellFormedRecords(p, size, entries)) {
          carried.unreadable = "the row of sequence " + std::to_string(first) + " is malformed";
          continue;
        }
        if (!put(first, entries, p, size)) {
          sqlite3_finalize(s);
          return done(false);
        }
      }
    }
    if (rc != SQLITE_DONE) carried.unreadable = sqlite3_errmsg(m_db);
    sqlite3_finalize(s);
  }
  if (fromMemory) {
    std::vector<Recent> recent;
    {
      fmapp::Lock g(m_lock);
      recent.assign(m_recent.begin(), m_recent.end());
    }
    // The runs of each recent commit that the file did not give, as rows of their own.
    for (const Recent& r : recent) {
      const auto* p = reinterpret_cast<const unsigned char*>(r.records->data());
      std::size_t at = 0, runStart = 0;
      std::uint64_t runFirst = 0, runCount = 0;
      auto flush = [&] {
        const bool ok = runCount == 0 || put(runFirst, runCount, p + runStart, at - runStart);
        runCount = 0;
        return ok;
      };
      for (std::size_t i = 0; i < r.count; ++i) {
        const std::uint64_t seq = r.first + i;
        const bool wanted = seq > released && seq <= upTo && without({{seq, seq}}, covered, seq, seq).size() == 1;
        if (!wanted || runCount == kChunkEntries || at - runStart >= kChunkBytes) {
          if (!flush()) return done(false);
        }
        if (wanted) {
          if (runCount == 0) {
            runFirst = seq;
            runStart = at;
          }
          ++runCount;
        }
        at += 4 + journal_format::readLe32(p + at);
      }
      if (!flush()) return done(false);
    }
  }
  if (m_db != nullptr) {
    // The informs' keys too (what cannot be read costs no alarm: only a retransmission after a
    // restart within the window would be dispatched again).
    sqlite3_stmt* s = nullptr;
    sqlite3_stmt* put = nullptr;
    if (sqlite3_prepare_v2(m_db, "select key, at from inform_key", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(fresh, "insert or replace into inform_key (key, at) values (?, ?)", -1, &put, nullptr) ==
            SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        sqlite3_bind_blob(put, 1, sqlite3_column_blob(s, 0), sqlite3_column_bytes(s, 0), SQLITE_TRANSIENT);
        sqlite3_bind_int64(put, 2, sqlite3_column_int64(s, 1));
        sqlite3_step(put);
        sqlite3_reset(put);
      }
    }
    sqlite3_finalize(put);
    sqlite3_finalize(s);
  }
  std::uint64_t nextSeq;
  {
    fmapp::Lock g(m_lock);
    nextSeq = m_nextSeq;
  }
  const std::string meta = "insert into journal_meta (name, value) values ('next_seq', " + std::to_string(nextSeq) +
                           "), ('delivered_seq', " + std::to_string(released) + ")";
  if (!exec(fresh, meta.c_str(), error) || !exec(fresh, "commit", error)) return done(false);
  if (!done(true)) return false;
  fresh = nullptr;
  insert = nullptr;
  carried.lost = without(existing, covered, released + 1, upTo);

  closeConnections(true);
  struct stat st {};
  const bool present = ::lstat(m_path.c_str(), &st) == 0;
  carried.aside = asideName(m_path, present ? kind : "removed");
  bool moved = false;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string from = m_path + suffix;
    if (::lstat(from.c_str(), &st) != 0) continue;
    if (::rename(from.c_str(), (carried.aside + suffix).c_str()) != 0) {
      error = "cannot move " + from + " aside: " + std::strerror(errno);
      return false;
    }
    moved = true;
  }
  if (!moved) carried.aside.clear();
  if (::rename(temp.c_str(), m_path.c_str()) != 0) {
    error = "cannot put " + temp + " in place: " + std::strerror(errno);
    return false;
  }
  fmapp::syncDirectory(fmapp::directoryOf(m_path));
  return true;
}

bool Journal::rebuildRunning(const std::string& fault, std::uint64_t writingBytes, std::string& error) {
  error.clear();
  if (m_db == nullptr) {
    // The last rebuild put its journal in place but could not open it: only the opening is left.
    const bool opened = openConnections(error);
    if (!opened) {
      closeConnections(false);
      return false;
    }
    noteFiles();
    return true;
  }
  SeqRanges existing;
  std::uint64_t released, upTo, held;
  {
    fmapp::Lock g(m_lock);
    existing = m_heldAtOpen;
    if (m_committedSeq >= m_firstOfRun) addRange(existing, m_firstOfRun, m_committedSeq);
    released = std::max(m_releaseUpTo, m_deliveredAtOpen);
    upTo = m_committedSeq;
    std::uint64_t pending = 0;
    for (const std::string& part : m_pendingParts) pending += part.size();
    pending -= std::min<std::uint64_t>(pending, 4 * m_pendingCount);
    held = m_bytes - std::min(m_bytes, pending + writingBytes);
  }
  const char* kind = fault == "replaced" ? "replaced" : fault == "removed" ? "removed" : "damaged";
  Carried carried;
  if (!rebuild(kind, existing, released, upTo, true, carried, error)) return false;
  const bool opened = openConnections(error);
  if (opened) {
    noteFiles();
  } else {
    closeConnections(false);
  }
  {
    fmapp::Lock g(m_lock);
    for (const auto& r : carried.lost) addRange(m_lost, r.first, r.second);
    m_bytes -= std::min(m_bytes, held - std::min(held, carried.bytes));
  }
  const std::uint64_t lost = countOf(carried.lost);
  runLog().RunLog(1,
                      "fm_trapreceiver: journal %s was %s while the receiver ran: %s%s, a new one is made; %llu "
                      "alarms held carried into it, %llu lost",
                      m_path.c_str(), fault.c_str(), carried.aside.empty() ? "nothing left of it" : "moved aside as ",
                      carried.aside.c_str(), static_cast<unsigned long long>(carried.entries),
                      static_cast<unsigned long long>(lost));
  return opened;
}

}  // namespace fmrecv
