// The alarm journal on SQLite: group commit, bound, sequence kept across restarts.
#include "journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

namespace {

// An entry's record: nine numbers of 8 bytes, then six texts each after a 4-byte length (all
// little-endian). Its length is what the entry is accounted for against the bound. A journal row
// holds consecutive entries, each after its record's 4-byte length.
constexpr std::size_t kNumbers = 9;
constexpr std::size_t kTexts = 6;
constexpr std::uint64_t kEntryOverhead = kNumbers * 8 + kTexts * 4;
constexpr std::size_t kChunkBytes = 8u << 20;  // a row's records at most (unless one entry is larger)
// The appenders' spare buffers: up to this much room in all (as many as a commit under load
// takes in), each with room for a receive batch or so.
constexpr std::size_t kSpareBytes = 32u << 20;
constexpr std::size_t kSparePartMin = 16u << 10;
constexpr std::size_t kSparePartMax = 64u << 10;
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::milliseconds(1000);

exam::CDebugKit& journalLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

// first_seq .. last_seq: the row's entries, `entries` of them, one after another in `records`.
constexpr const char* kSchema =
    "create table if not exists chunk (first_seq integer primary key, last_seq integer not null, "
    "entries integer not null, records blob not null);"
    "create table if not exists journal_meta (name text primary key, value integer not null);";

char* putLe(char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

std::uint32_t readLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Appends the entry's length and record to `out`.
void encodeEntry(const StoredAlarm& a, std::string& out) {
  const std::string* texts[kTexts] = {&a.alarmName, &a.neFdn, &a.fdn, &a.fieldText, &a.extendInfo, &a.sourceIp};
  const std::uint64_t size = journalBytes(a);
  const std::size_t at = out.size();
  out.resize(at + 4 + size);
  char* p = &out[at];
  p = putLe(p, size, 4);
  for (std::int64_t v : {static_cast<std::int64_t>(a.devId), static_cast<std::int64_t>(a.devType),
                         static_cast<std::int64_t>(a.alarmId), static_cast<std::int64_t>(a.level),
                         static_cast<std::int64_t>(a.category), static_cast<std::int64_t>(a.alarmType),
                         static_cast<std::int64_t>(a.occurUtc), static_cast<std::int64_t>(a.occurNeTime),
                         static_cast<std::int64_t>(a.occurDst)}) {
    p = putLe(p, static_cast<std::uint64_t>(v), 8);
  }
  for (const std::string* t : texts) {
    p = putLe(p, t->size(), 4);
    if (!t->empty()) std::memcpy(p, t->data(), t->size());
    p += t->size();
  }
}

bool decode(const unsigned char* p, std::size_t size, StoredAlarm& a) {
  if (size < kEntryOverhead) return false;
  std::int64_t n[kNumbers];
  for (std::size_t k = 0; k < kNumbers; ++k) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[k * 8 + static_cast<std::size_t>(i)];
    n[k] = static_cast<std::int64_t>(v);
  }
  a.devId = static_cast<unsigned int>(n[0]);
  a.devType = static_cast<unsigned int>(n[1]);
  a.alarmId = static_cast<unsigned int>(n[2]);
  a.level = static_cast<int>(n[3]);
  a.category = static_cast<int>(n[4]);
  a.alarmType = static_cast<int>(n[5]);
  a.occurUtc = static_cast<long>(n[6]);
  a.occurNeTime = static_cast<long>(n[7]);
  a.occurDst = static_cast<long>(n[8]);
  std::size_t at = kNumbers * 8;
  for (std::string* t : {&a.alarmName, &a.neFdn, &a.fdn, &a.fieldText, &a.extendInfo, &a.sourceIp}) {
    if (size - at < 4) return false;
    const std::uint32_t len = readLe32(p + at);
    at += 4;
    if (size - at < len) return false;
    t->assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return at == size;
}

bool makeDirectories(const std::string& dir, std::string& why) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at != dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0750) != 0 && errno != EEXIST) {
      why = "cannot create " + part + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = dir + " is no directory";
    return false;
  }
  return true;
}

bool validIdentity(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

bool readSmallFile(const std::string& path, std::string& out, int& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = errno;
    return false;
  }
  char buffer[128];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  error = n < 0 ? errno : 0;
  ::close(fd);
  if (n < 0) return false;
  out.assign(buffer, static_cast<std::size_t>(n));
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\r')) out.pop_back();
  return true;
}

}  // namespace

std::uint64_t journalBytes(const StoredAlarm& a) {
  return a.alarmName.size() + a.neFdn.size() + a.fdn.size() + a.fieldText.size() + a.extendInfo.size() +
         a.sourceIp.size() + kEntryOverhead;
}

std::string receiverIdentity(const std::string& dir, const std::string& configured, std::string& why) {
  if (!configured.empty()) {
    if (validIdentity(configured)) return configured;
    why = "RECEIVER_ID must be 1 to 64 letters, digits, '.', '_' or '-': " + configured;
    return "";
  }
  if (!makeDirectories(dir, why)) return "";
  const std::string path = dir + "/receiver-id";
  std::string id;
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (readSmallFile(path, id, error)) {
      if (validIdentity(id)) return id;
      why = path + " holds no valid receiver id (remove it to make a new one, or set RECEIVER_ID)";
      return "";
    }
    if (error != ENOENT) {
      why = "cannot read " + path + ": " + std::strerror(error);
      return "";
    }
    unsigned char random[16];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      why = std::string("no random bytes for a receiver id: ") + std::strerror(errno);
      return "";
    }
    static const char kHex[] = "0123456789abcdef";
    id.clear();
    for (unsigned char b : random) {
      id += kHex[b >> 4];
      id += kHex[b & 15];
    }
    // Written whole under a name of its own, then linked into place: a crash leaves no half
    // id, and of two receivers starting at once on one root, one id wins.
    const std::string temp = path + ".new." + std::to_string(::getpid());
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      why = "cannot create " + temp + ": " + std::strerror(errno);
      return "";
    }
    const std::string line = id + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
    const int linkError = errno;
    ::unlink(temp.c_str());
    if (linked) {
      journalLog().RunLog(1, "fm_trapreceiver: new receiver id %s kept in %s", id.c_str(), path.c_str());
      return id;
    }
    if (!written || linkError != EEXIST) {
      why = "cannot write " + path + ": " + std::strerror(written ? linkError : errno);
      return "";
    }
  }
  why = "cannot settle the receiver id in " + path;
  return "";
}

void JournalBatch::add(const StoredAlarm& alarm) {
  encodeEntry(alarm, records);
  ++count;
}

Journal::~Journal() { close(); }

bool Journal::exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

// A journal written by an earlier version keeps one row per entry in `entry (seq, alarm)`; its
// entries move into rows of the present form in one transaction, so none is lost or doubled if
// the move is cut short.
bool Journal::upgradeEntryTable(std::string& error) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(m_db, "select 1 from sqlite_master where type = 'table' and name = 'entry'", -1, &s,
                         nullptr) != SQLITE_OK) {
    error = sqlite3_errmsg(m_db);
    return false;
  }
  const bool old = sqlite3_step(s) == SQLITE_ROW;
  sqlite3_finalize(s);
  if (!old) return true;
  if (!exec(m_db, "begin immediate", error)) return false;
  sqlite3_stmt* insert = nullptr;
  bool ok = sqlite3_prepare_v2(m_db, "select seq, alarm from entry order by seq", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_prepare_v2(m_db, "insert into chunk (first_seq, last_seq, entries, records) values (?, ?, ?, ?)",
                               -1, &insert, nullptr) == SQLITE_OK;
  std::string records;
  std::uint64_t first = 0, last = 0, moved = 0;
  std::size_t count = 0;
  auto flush = [&] {
    if (count == 0) return true;
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(first));
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(last));
    sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(count));
    sqlite3_bind_blob(insert, 4, records.data(), static_cast<int>(records.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    moved += count;
    records.clear();
    count = 0;
    return done;
  };
  int rc = SQLITE_DONE;
  while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
    const auto size = static_cast<std::uint32_t>(sqlite3_column_bytes(s, 1));
    // A row holds consecutive entries only.
    if (count > 0 && (seq != last + 1 || count == kChunkEntries || records.size() + size > kChunkBytes)) ok = flush();
    if (count == 0) first = seq;
    char length[4];
    putLe(length, size, 4);
    records.append(length, 4);
    if (size > 0) records.append(p, size);
    last = seq;
    ++count;
  }
  ok = ok && rc == SQLITE_DONE && flush();
  if (!ok) error = sqlite3_errmsg(m_db);
  sqlite3_finalize(s);
  sqlite3_finalize(insert);
  ok = ok && exec(m_db, "drop table entry", error) && exec(m_db, "commit", error);
  std::string ignored;
  if (!ok && !sqlite3_get_autocommit(m_db)) exec(m_db, "rollback", ignored);
  if (ok && moved > 0) {
    journalLog().RunLog(1, "fm_trapreceiver: journal %s: %llu entries of an earlier version taken over", m_path.c_str(),
                        static_cast<unsigned long long>(moved));
  }
  return ok;
}

bool Journal::open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory) {
  m_maxBytes = maxBytes;
  m_sync = std::chrono::milliseconds(std::max(syncMs, 0));
  m_inMemory = inMemory;
  m_stop = false;
  m_failing = false;
  if (inMemory) {
    m_path = "(memory)";
    m_deliveredAtOpen = 0;
    m_thread = std::thread([this] { run(); });
    return true;
  }
  if (!makeDirectories(dir, why)) return false;
  m_path = dir + "/journal.sqlite";
  struct stat before {};
  const bool existed = ::stat(m_path.c_str(), &before) == 0;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string error;
  auto fail = [&](sqlite3* db) {
    why = "journal " + m_path + ": " + (error.empty() ? std::string(sqlite3_errmsg(db)) : error);
    close();
    return false;
  };
  if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) return fail(m_db);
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
      !exec(m_db, kSchema, error) || !upgradeEntryTable(error)) {
    return fail(m_db);
  }
  // Entries up to delivered_seq were committed to the database already; their row stays
  // until its last entry is, and they are neither counted nor read again.
  sqlite3_stmt* s = nullptr;
  const std::string summary =
      "select coalesce(sum(entries), 0), coalesce(sum(length(records)) - 4 * sum(entries), 0), "
      "coalesce(max(last_seq), 0), (select value from journal_meta where name = 'next_seq'), "
      "coalesce((select value from journal_meta where name = 'delivered_seq'), 0) from chunk";
  if (sqlite3_prepare_v2(m_db, summary.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(m_db);
  if (sqlite3_step(s) != SQLITE_ROW) {
    sqlite3_finalize(s);
    return fail(m_db);
  }
  m_entriesAtOpen = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
  m_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  const auto maxSeq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
  const auto keptNext = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
  m_deliveredAtOpen = static_cast<std::uint64_t>(sqlite3_column_int64(s, 4));
  sqlite3_finalize(s);
  m_nextSeq = std::max({maxSeq + 1, keptNext, std::uint64_t{1}});
  m_committedSeq = m_nextSeq - 1;
  if (m_deliveredAtOpen > 0) {
    if (sqlite3_prepare_v2(m_db, "select first_seq, entries, records from chunk where first_seq <= ?1 order by first_seq",
                           -1, &s, nullptr) != SQLITE_OK) {
      return fail(m_db);
    }
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(m_deliveredAtOpen));
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto first = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      const auto entries = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 2));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 2));
      for (std::size_t at = 0, i = 0; i < entries && first + i <= m_deliveredAtOpen && size - at >= 4; ++i) {
        const std::uint32_t length = readLe32(p + at);
        --m_entriesAtOpen;
        m_bytes -= std::min<std::uint64_t>(m_bytes, length);
        at += 4 + std::min<std::size_t>(length, size - at - 4);
      }
    }
    sqlite3_finalize(s);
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
                         -1, &m_meta, nullptr) != SQLITE_OK) {
    return fail(m_db);
  }
  if (sqlite3_open_v2(m_path.c_str(), &m_reader, flags, nullptr) != SQLITE_OK) return fail(m_reader);
  sqlite3_busy_timeout(m_reader, 5000);
  // From the row holding the entry after ?1 on: found through the rowid, not by a scan.
  if (sqlite3_prepare_v2(m_reader,
                         "select first_seq, entries, records from chunk where first_seq >= "
                         "coalesce((select max(first_seq) from chunk where first_seq <= ?1 + 1), 0) "
                         "order by first_seq",
                         -1, &m_select, nullptr) != SQLITE_OK) {
    return fail(m_reader);
  }
  m_thread = std::thread([this] { run(); });
  if (m_entriesAtOpen > 0) {
    journalLog().RunLog(1, "fm_trapreceiver: journal %s holds %llu alarms from before, delivered first",
                        m_path.c_str(), static_cast<unsigned long long>(m_entriesAtOpen));
  }
  return true;
}

void Journal::close() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  m_committed.notify_all();
  if (m_thread.joinable()) m_thread.join();
  for (sqlite3_stmt** s : {&m_insert, &m_delete, &m_meta, &m_select}) {
    sqlite3_finalize(*s);
    *s = nullptr;
  }
  if (m_reader != nullptr) sqlite3_close(m_reader);
  if (m_db != nullptr) sqlite3_close(m_db);
  m_reader = m_db = nullptr;
}

Journal::Append Journal::append(const StoredAlarm& alarm) {
  static thread_local JournalBatch one;
  one.clear();
  one.add(alarm);
  const AppendTally t = append(one);
  return t.accepted == 1 ? Append::Accepted : t.full == 1 ? Append::Full : Append::Failing;
}

AppendTally Journal::append(JournalBatch& batch) {
  AppendTally tally;
  if (batch.count == 0) return tally;
  const std::size_t handed = batch.records.size();
  const std::uint64_t bytes = handed - 4 * batch.count;
  bool first;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failing) {
      tally.failing = batch.count;
      batch.clear();
      return tally;
    }
    first = m_pendingCount == 0;
    if (first) m_pendingFirst = m_nextSeq;
    if (m_bytes + bytes <= m_maxBytes) {
      m_pendingParts.push_back(std::move(batch.records));
      m_pendingCount += batch.count;
      m_nextSeq += batch.count;
      m_bytes += bytes;
      tally.accepted = batch.count;
    } else {
      // Near the bound: entry by entry, as single appends would be (the rare case that copies).
      std::string taken;
      const auto* p = reinterpret_cast<const unsigned char*>(batch.records.data());
      for (std::size_t at = 0, i = 0; i < batch.count; ++i) {
        const std::uint32_t size = readLe32(p + at);
        if (m_bytes + size <= m_maxBytes) {
          taken.append(batch.records, at, 4 + size);
          ++m_pendingCount;
          ++m_nextSeq;
          m_bytes += size;
          ++tally.accepted;
        } else {
          ++tally.full;
        }
        at += 4 + size;
      }
      if (!taken.empty()) m_pendingParts.push_back(std::move(taken));
      batch.records.clear();
    }
    if (tally.accepted == batch.count) {
      // The batch's buffer went to the journal: one of an earlier batch takes its place.
      batch.records.clear();
      if (!m_spareParts.empty()) {
        batch.records.swap(m_spareParts.back());
        m_spareParts.pop_back();
        m_spareBytes -= batch.records.capacity();
      }
    }
    first = first && m_pendingCount > 0;
  }
  batch.count = 0;
  // Without a spare, room for a batch like this one, made here rather than grown entry by entry.
  const std::size_t room = std::max(handed, kSparePartMin);
  if (batch.records.capacity() < room) batch.records.reserve(room);
  if (first) m_wake.notify_one();
  return tally;
}

bool Journal::makeDurable(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  const std::uint64_t target = m_nextSeq - 1;
  if (m_committedSeq < target && !m_urgent) {
    // Someone (an inform's sender) waits for these: the sync interval is not waited out.
    m_urgent = true;
    m_wake.notify_one();
  }
  m_committed.wait_for(g, timeout, [&] { return m_committedSeq >= target || !m_thread.joinable(); });
  return m_committedSeq >= target;
}

bool Journal::waitCommitted(std::uint64_t afterSeq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_committed.wait_for(g, timeout, [&] { return m_committedSeq > afterSeq || m_stop; }) &&
         m_committedSeq > afterSeq;
}

void Journal::release(std::uint64_t seq, std::uint64_t bytes) {
  std::vector<Recent> dropped;  // freed after the lock: the receive threads wait for it
  std::lock_guard<std::mutex> g(m_lock);
  while (!m_held.empty() && m_held.front().seq <= seq) m_held.pop_front();
  while (!m_recent.empty() && m_recent.front().first + m_recent.front().count - 1 <= seq) {
    m_recentBytes -= m_recent.front().records->size();
    dropped.push_back(std::move(m_recent.front()));
    m_recent.pop_front();
  }
  m_releaseUpTo = std::max(m_releaseUpTo, seq);
  m_bytes -= std::min(m_bytes, bytes);
}

std::uint64_t Journal::bytesHeld() const {
  std::lock_guard<std::mutex> g(m_lock);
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
    const std::uint32_t length = size - at >= 4 ? readLe32(p + at) : 0;
    if (size - at < 4 || size - at - 4 < length) {
      // SQLite guards the bytes; a row this code cannot read is reported, never delivered.
      journalLog().RunLog(1, "fm_trapreceiver: journal entries %llu-%llu of %s are unreadable, skipped",
                          static_cast<unsigned long long>(seq), static_cast<unsigned long long>(first + entries - 1),
                          m_path.c_str());
      break;
    }
    at += 4;
    if (seq > afterSeq) {
      if (n == out.size()) out.emplace_back();
      JournaledAlarm& j = out[n];
      if (decode(p + at, length, j.alarm)) {
        j.seq = seq;
        ++n;
      } else {
        journalLog().RunLog(1, "fm_trapreceiver: journal entry %llu of %s is unreadable (%u bytes), skipped",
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
    std::lock_guard<std::mutex> g(m_lock);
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
  out.resize(n);
  return true;
}

bool Journal::read(std::uint64_t afterSeq, std::size_t limit, std::vector<JournaledAlarm>& out) {
  if (m_inMemory) {
    std::lock_guard<std::mutex> g(m_lock);
    std::size_t n = 0;
    // Each entry is read once (delivery retries the batch it holds): moved out, not copied.
    for (JournaledAlarm& j : m_held) {
      if (n == limit) break;
      if (j.seq <= afterSeq) continue;
      if (n == out.size()) out.emplace_back();
      out[n].seq = j.seq;
      std::swap(out[n++].alarm, j.alarm);
    }
    out.resize(n);
    return true;
  }
  afterSeq = std::max(afterSeq, m_deliveredAtOpen);
  if (readRecent(afterSeq, limit, out)) return true;
  sqlite3_stmt* s = m_select;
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
  out.resize(n);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
    journalLog().RunLog(1, "fm_trapreceiver: journal %s cannot be read: %s", m_path.c_str(), sqlite3_errmsg(m_reader));
    return false;
  }
  return true;
}

bool Journal::commit(const std::string& records, std::size_t count, std::uint64_t firstSeq,
                     std::uint64_t releaseUpTo, std::uint64_t nextSeq, std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(records.data());
  if (m_inMemory) {
    std::lock_guard<std::mutex> g(m_lock);
    for (std::size_t at = 0, i = 0; i < count; ++i) {
      const std::uint32_t size = readLe32(p + at);
      m_held.emplace_back();
      m_held.back().seq = firstSeq + i;
      decode(p + at + 4, size, m_held.back().alarm);
      at += 4 + size;
    }
    return true;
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
      at += 4 + readLe32(p + at);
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
  ok = ok && keep("next_seq", nextSeq);
  if (ok && exec(m_db, "commit", error)) return true;
  std::string ignored;
  if (!sqlite3_get_autocommit(m_db)) exec(m_db, "rollback", ignored);
  return false;
}

void Journal::run() {
  std::string writing;  // the entries being committed; kept whole after a failure
  std::vector<std::string> parts;  // the appended batches this commit takes
  std::vector<Recent> dropped;     // recent commits let go of, freed outside the lock
  std::size_t writingCount = 0;
  std::uint64_t writingFirst = 0;
  std::uint64_t released = 0;
  auto retry = kRetryFirst;
  auto lastCommit = std::chrono::steady_clock::now() - m_sync;
  std::string error;
  std::unique_lock<std::mutex> g(m_lock);
  for (;;) {
    m_wake.wait(g, [&] { return m_stop || m_pendingCount > 0 || m_releaseUpTo > released || writingCount > 0; });
    // Group commit: at most one commit per sync interval; a stop, or a caller waiting for
    // durability, commits at once.
    m_wake.wait_until(g, lastCommit + m_sync, [&] { return m_stop || m_urgent; });
    m_urgent = false;
    parts.swap(m_pendingParts);
    if (writingCount == 0) writingFirst = m_pendingFirst;
    writingCount += m_pendingCount;  // after a failed commit, the sequences follow on
    m_pendingCount = 0;
    const std::uint64_t releaseUpTo = m_releaseUpTo;
    const std::uint64_t nextSeq = m_nextSeq;
    const bool stopping = m_stop;
    g.unlock();
    dropped.clear();
    for (std::string& part : parts) writing += part;
    const bool ok = commit(writing, writingCount, writingFirst, releaseUpTo, nextSeq, error);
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
      if (recent) keepRecent(std::move(recent), writingCount, writingFirst, dropped);
      writing.clear();
      writingCount = 0;
      released = releaseUpTo;
      if (m_failing) journalLog().RunLog(1, "fm_trapreceiver: journal %s writable again", m_path.c_str());
      m_failing = false;
      retry = kRetryFirst;
      m_committed.notify_all();
      if (stopping && m_pendingCount == 0 && m_releaseUpTo == released) return;
      continue;
    }
    if (!m_failing) {
      journalLog().RunLog(1,
                          "fm_trapreceiver: journal %s cannot be written (%s): %zu accepted alarms held in "
                          "memory, new alarms dropped until it can",
                          m_path.c_str(), error.c_str(), writingCount);
    }
    m_failing = true;
    m_committed.notify_all();
    if (stopping) {
      journalLog().RunLog(1, "fm_trapreceiver: stopping with the journal unwritable: %zu accepted alarms lost",
                          writingCount + m_pendingCount);
      return;
    }
    m_wake.wait_for(g, retry, [&] { return m_stop; });
    retry = std::min(retry * 2, kRetryMax);
  }
}

}  // namespace fmrecv
