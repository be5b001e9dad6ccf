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
// little-endian). Its length is what the entry is accounted for against the bound.
constexpr std::size_t kNumbers = 9;
constexpr std::size_t kTexts = 6;
constexpr std::uint64_t kEntryOverhead = kNumbers * 8 + kTexts * 4;
constexpr auto kRetryFirst = std::chrono::milliseconds(100);
constexpr auto kRetryMax = std::chrono::milliseconds(1000);

exam::CDebugKit& journalLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

constexpr const char* kSchema =
    "create table if not exists entry (seq integer primary key, alarm blob not null);"
    "create table if not exists journal_meta (name text primary key, value integer not null);";

void putNumber(std::string& out, std::int64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

void putText(std::string& out, const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
  out += text;
}

void encode(const StoredAlarm& a, std::string& out) {
  out.clear();
  for (std::int64_t v : {static_cast<std::int64_t>(a.devId), static_cast<std::int64_t>(a.devType),
                         static_cast<std::int64_t>(a.alarmId), static_cast<std::int64_t>(a.level),
                         static_cast<std::int64_t>(a.category), static_cast<std::int64_t>(a.alarmType),
                         static_cast<std::int64_t>(a.occurUtc), static_cast<std::int64_t>(a.occurNeTime),
                         static_cast<std::int64_t>(a.occurDst)}) {
    putNumber(out, v);
  }
  for (const std::string* t : {&a.alarmName, &a.neFdn, &a.fdn, &a.fieldText, &a.extendInfo, &a.sourceIp}) {
    putText(out, *t);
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
    const std::uint32_t len = p[at] | (p[at + 1] << 8) | (p[at + 2] << 16) | (static_cast<std::uint32_t>(p[at + 3]) << 24);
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
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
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

Journal::~Journal() { close(); }

bool Journal::exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

bool Journal::open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory) {
  m_maxBytes = maxBytes;
  m_sync = std::chrono::milliseconds(std::max(syncMs, 0));
  m_inMemory = inMemory;
  m_stop = false;
  m_failing = false;
  if (inMemory) {
    m_path = "(memory)";
    m_thread = std::thread([this] { run(); });
    return true;
  }
  if (!makeDirectories(dir, why)) return false;
  m_path = dir + "/journal.sqlite";
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  std::string error;
  auto fail = [&](sqlite3* db) {
    why = "journal " + m_path + ": " + (error.empty() ? std::string(sqlite3_errmsg(db)) : error);
    close();
    return false;
  };
  if (sqlite3_open_v2(m_path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) return fail(m_db);
  sqlite3_busy_timeout(m_db, 5000);
  // FULL: each commit syncs the write-ahead log, so a committed entry survives a power cut.
  // secure_delete off: a delivered entry is already in the database, so zeroing its bytes on
  // delete (the library's build default here) is only extra writes.
  if (!exec(m_db,
            "pragma journal_mode=WAL; pragma synchronous=FULL; pragma cache_size=-16384; "
            "pragma wal_autocheckpoint=4096; pragma secure_delete=off;",
            error) ||
      !exec(m_db, kSchema, error)) {
    return fail(m_db);
  }
  sqlite3_stmt* s = nullptr;
  const std::string summary =
      "select count(*), coalesce(sum(length(alarm)), 0), coalesce(max(seq), 0), (select value from journal_meta "
      "where name = 'next_seq') from entry";
  if (sqlite3_prepare_v2(m_db, summary.c_str(), -1, &s, nullptr) != SQLITE_OK) return fail(m_db);
  if (sqlite3_step(s) != SQLITE_ROW) {
    sqlite3_finalize(s);
    return fail(m_db);
  }
  m_entriesAtOpen = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
  m_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  const auto maxSeq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 2));
  const auto keptNext = static_cast<std::uint64_t>(sqlite3_column_int64(s, 3));
  sqlite3_finalize(s);
  m_nextSeq = std::max({maxSeq + 1, keptNext, std::uint64_t{1}});
  m_committedSeq = m_nextSeq - 1;

  if (sqlite3_prepare_v2(m_db, "insert into entry (seq, alarm) values (?, ?)", -1, &m_insert, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db, "delete from entry where seq <= ?", -1, &m_delete, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(m_db,
                         "insert into journal_meta (name, value) values ('next_seq', ?) "
                         "on conflict (name) do update set value = excluded.value",
                         -1, &m_meta, nullptr) != SQLITE_OK) {
    return fail(m_db);
  }
  if (sqlite3_open_v2(m_path.c_str(), &m_reader, flags, nullptr) != SQLITE_OK) return fail(m_reader);
  sqlite3_busy_timeout(m_reader, 5000);
  if (sqlite3_prepare_v2(m_reader, "select seq, alarm from entry where seq > ? order by seq limit ?", -1, &m_select,
                         nullptr) != SQLITE_OK) {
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
  const std::uint64_t bytes = journalBytes(alarm);
  bool first;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_failing) return Append::Failing;
    if (m_bytes + bytes > m_maxBytes) return Append::Full;
    if (m_pendingCount == m_pending.size()) m_pending.emplace_back();
    Pending& slot = m_pending[m_pendingCount++];
    slot.seq = m_nextSeq++;
    slot.alarm = alarm;  // assignment into a kept slot reuses its buffers
    m_bytes += bytes;
    first = m_pendingCount == 1;
  }
  if (first) m_wake.notify_one();
  return Append::Accepted;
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
  std::lock_guard<std::mutex> g(m_lock);
  while (!m_held.empty() && m_held.front().seq <= seq) m_held.pop_front();
  m_releaseUpTo = std::max(m_releaseUpTo, seq);
  m_bytes -= std::min(m_bytes, bytes);
}

std::uint64_t Journal::bytesHeld() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bytes;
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
  sqlite3_stmt* s = m_select;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(afterSeq));
  sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(limit));
  std::size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const auto seq = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, 1));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(s, 1));
    if (n == out.size()) out.emplace_back();
    JournaledAlarm& j = out[n];
    if (p == nullptr || !decode(p, size, j.alarm)) {
      // SQLite guards the bytes; a record this code cannot read is reported, never delivered.
      journalLog().RunLog(1, "fm_trapreceiver: journal entry %llu of %s is unreadable (%zu bytes), skipped",
                          static_cast<unsigned long long>(seq), m_path.c_str(), size);
      continue;
    }
    j.seq = seq;
    ++n;
  }
  sqlite3_reset(s);  // ends the read snapshot, so checkpoints can pass it
  out.resize(n);
  if (rc != SQLITE_DONE) {
    journalLog().RunLog(1, "fm_trapreceiver: journal %s cannot be read: %s", m_path.c_str(), sqlite3_errmsg(m_reader));
    return false;
  }
  return true;
}

bool Journal::commit(const std::vector<Pending>& batch, std::size_t count, std::uint64_t releaseUpTo,
                     std::uint64_t nextSeq, std::string& error) {
  if (m_inMemory) {
    std::lock_guard<std::mutex> g(m_lock);
    for (std::size_t i = 0; i < count; ++i) {
      m_held.emplace_back();
      m_held.back().seq = batch[i].seq;
      m_held.back().alarm = batch[i].alarm;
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
  for (std::size_t i = 0; ok && i < count; ++i) {
    const Pending& p = batch[i];
    encode(p.alarm, m_record);
    sqlite3_bind_int64(m_insert, 1, static_cast<sqlite3_int64>(p.seq));
    sqlite3_bind_blob(m_insert, 2, m_record.data(), static_cast<int>(m_record.size()), SQLITE_STATIC);
    ok = step(m_insert);
  }
  if (ok && releaseUpTo > 0) {
    sqlite3_bind_int64(m_delete, 1, static_cast<sqlite3_int64>(releaseUpTo));
    ok = step(m_delete);
  }
  if (ok) {
    sqlite3_bind_int64(m_meta, 1, static_cast<sqlite3_int64>(nextSeq));
    ok = step(m_meta);
  }
  if (ok && exec(m_db, "commit", error)) return true;
  std::string ignored;
  if (!sqlite3_get_autocommit(m_db)) exec(m_db, "rollback", ignored);
  return false;
}

void Journal::run() {
  std::vector<Pending> writing;  // the batch being committed; kept whole after a failure
  std::size_t writingCount = 0;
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
    if (writingCount == 0) {
      std::swap(writing, m_pending);
      std::swap(writingCount, m_pendingCount);
    } else {
      for (std::size_t i = 0; i < m_pendingCount; ++i) {
        if (writingCount == writing.size()) writing.emplace_back();
        writing[writingCount++] = m_pending[i];
      }
      m_pendingCount = 0;
    }
    const std::uint64_t releaseUpTo = m_releaseUpTo;
    const std::uint64_t nextSeq = m_nextSeq;
    const bool stopping = m_stop;
    g.unlock();
    const bool ok = commit(writing, writingCount, releaseUpTo, nextSeq, error);
    g.lock();
    lastCommit = std::chrono::steady_clock::now();
    if (ok) {
      if (writingCount > 0) m_committedSeq = writing[writingCount - 1].seq;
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
