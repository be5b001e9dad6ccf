// The alarm journal on SQLite: group commit, bound, sequence kept across restarts.
#include "journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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
// How often the journal looks whether its files are still the ones it has open (a removed or
// replaced journal is noticed within a second), and writes the commit it reached to
// journal-epoch.
constexpr auto kFileCheck = std::chrono::milliseconds(400);
constexpr auto kMarkEvery = std::chrono::milliseconds(1000);
constexpr auto kKeysExpireEvery = std::chrono::seconds(10);  // informs' keys past the window deleted

exam::CDebugKit& journalLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

// first_seq .. last_seq: the row's entries, `entries` of them, one after another in `records`.
constexpr const char* kSchema =
    "create table if not exists chunk (first_seq integer primary key, last_seq integer not null, "
    "entries integer not null, records blob not null);"
    "create table if not exists journal_meta (name text primary key, value integer not null);"
    // The keys of kept informs (InformWindow::key), with the time of their commit (seconds since 1970).
    "create table if not exists inform_key (key blob primary key, at integer not null);";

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

// A trap record's entry begins with this number where an alarm's has its device id (which is
// below 2^32): then nine more numbers and seven texts, laid out as an alarm's are.
constexpr std::uint64_t kTrapMarker = 0xFFFFFFFF00000001ULL;
constexpr std::size_t kTrapNumbers = 9;
constexpr std::size_t kTrapTexts = 7;
constexpr std::uint64_t kTrapOverhead = 8 + kTrapNumbers * 8 + kTrapTexts * 4;

std::uint64_t readLe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool isTrapEntry(const unsigned char* p, std::size_t size) { return size >= 8 && readLe64(p) == kTrapMarker; }

void encodeEntry(const TrapRecord& r, std::string& out) {
  const std::string* texts[kTrapTexts] = {&r.sourceIp, &r.listener, &r.principal, &r.trapOid,
                                          &r.agentAddress, &r.detail, &r.varbinds};
  const std::uint64_t size = journalBytes(r);
  const std::size_t at = out.size();
  out.resize(at + 4 + size);
  char* p = &out[at];
  p = putLe(p, size, 4);
  p = putLe(p, kTrapMarker, 8);
  for (std::int64_t v : {static_cast<std::int64_t>(r.receivedMs), static_cast<std::int64_t>(r.sourcePort),
                         static_cast<std::int64_t>(r.version), static_cast<std::int64_t>(r.inform ? 1 : 0),
                         static_cast<std::int64_t>(r.uptime), static_cast<std::int64_t>(r.devId),
                         static_cast<std::int64_t>(r.devType), static_cast<std::int64_t>(r.reason),
                         static_cast<std::int64_t>(r.alarmCount)}) {
    p = putLe(p, static_cast<std::uint64_t>(v), 8);
  }
  for (const std::string* t : texts) {
    p = putLe(p, t->size(), 4);
    if (!t->empty()) std::memcpy(p, t->data(), t->size());
    p += t->size();
  }
}

// The texts of an entry from `at` on into `texts`; true when they end exactly at `size`.
template <std::size_t N>
bool decodeTexts(const unsigned char* p, std::size_t size, std::size_t at, std::string* const (&texts)[N]) {
  for (std::string* t : texts) {
    if (size - at < 4) return false;
    const std::uint32_t len = readLe32(p + at);
    at += 4;
    if (size - at < len) return false;
    t->assign(reinterpret_cast<const char*>(p + at), len);
    at += len;
  }
  return at == size;
}

bool decodeTrap(const unsigned char* p, std::size_t size, TrapRecord& r) {
  if (size < kTrapOverhead) return false;
  std::int64_t n[kTrapNumbers];
  for (std::size_t k = 0; k < kTrapNumbers; ++k) n[k] = static_cast<std::int64_t>(readLe64(p + 8 + k * 8));
  r.receivedMs = n[0];
  r.sourcePort = static_cast<unsigned>(n[1]);
  r.version = static_cast<int>(n[2]);
  r.inform = n[3] != 0;
  r.uptime = n[4];
  r.devId = static_cast<unsigned int>(n[5]);
  r.devType = static_cast<unsigned int>(n[6]);
  r.reason = n[7] >= 1 && n[7] <= kTrapReasons ? static_cast<TrapReason>(n[7]) : TrapReason::NoAlarm;
  r.alarmCount = static_cast<unsigned int>(n[8]);
  std::string* const texts[kTrapTexts] = {&r.sourceIp, &r.listener, &r.principal, &r.trapOid,
                                          &r.agentAddress, &r.detail, &r.varbinds};
  return decodeTexts(p, size, 8 + kTrapNumbers * 8, texts);
}

bool decodeAlarm(const unsigned char* p, std::size_t size, StoredAlarm& a) {
  if (size < kEntryOverhead) return false;
  std::int64_t n[kNumbers];
  for (std::size_t k = 0; k < kNumbers; ++k) n[k] = static_cast<std::int64_t>(readLe64(p + k * 8));
  a.devId = static_cast<unsigned int>(n[0]);
  a.devType = static_cast<unsigned int>(n[1]);
  a.alarmId = static_cast<unsigned int>(n[2]);
  a.level = static_cast<int>(n[3]);
  a.category = static_cast<int>(n[4]);
  a.alarmType = static_cast<int>(n[5]);
  a.occurUtc = static_cast<long>(n[6]);
  a.occurNeTime = static_cast<long>(n[7]);
  a.occurDst = static_cast<long>(n[8]);
  std::string* const texts[kTexts] = {&a.alarmName, &a.neFdn, &a.fdn, &a.fieldText, &a.extendInfo, &a.sourceIp};
  return decodeTexts(p, size, kNumbers * 8, texts);
}

bool decode(const unsigned char* p, std::size_t size, JournaledAlarm& j) {
  j.isTrap = isTrapEntry(p, size);
  return j.isTrap ? decodeTrap(p, size, j.trap) : decodeAlarm(p, size, j.alarm);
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

bool validReceiverId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::uint64_t journalBytes(const TrapRecord& r) {
  return r.sourceIp.size() + r.listener.size() + r.principal.size() + r.trapOid.size() + r.agentAddress.size() +
         r.detail.size() + r.varbinds.size() + kTrapOverhead;
}

std::uint64_t journalBytes(const JournaledAlarm& j) { return j.isTrap ? journalBytes(j.trap) : journalBytes(j.alarm); }

std::uint64_t journalBytes(const StoredAlarm& a) {
  return a.alarmName.size() + a.neFdn.size() + a.fdn.size() + a.fieldText.size() + a.extendInfo.size() +
         a.sourceIp.size() + kEntryOverhead;
}

std::string receiverIdentity(const std::string& dir, const std::string& configured, std::string& why, bool* made) {
  if (made != nullptr) *made = false;
  if (!configured.empty()) {
    if (validReceiverId(configured)) return configured;
    why = "RECEIVER_ID must be 1 to 64 letters, digits, '.', '_' or '-': " + configured;
    return "";
  }
  if (!makeDirectories(dir, why)) return "";
  const std::string path = dir + "/receiver-id";
  std::string id;
  int error = 0;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (readSmallFile(path, id, error)) {
      if (validReceiverId(id)) return id;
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
      if (made != nullptr) *made = true;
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

namespace {

// journal-epoch: "<epoch> <sequence>", the epoch of this receiver's sequences and the highest
// sequence a commit was seen to reach. Written whole under another name and renamed into place.
struct Mark {
  bool found = false;
  std::uint64_t epoch = 0;
  std::uint64_t committed = 0;
};

bool readMark(const std::string& path, Mark& mark, std::string& why) {
  std::string text;
  int error = 0;
  mark = Mark();
  if (!readSmallFile(path, text, error)) {
    if (error != ENOENT) why = "cannot read " + path + ": " + std::strerror(error);
    return error == ENOENT;
  }
  unsigned long long epoch = 0, committed = 0;
  int used = 0;
  if (std::sscanf(text.c_str(), "%llu %llu%n", &epoch, &committed, &used) != 2 ||
      static_cast<std::size_t>(used) != text.size() || epoch >= (1ull << (63 - kEpochShift))) {
    why = path + " holds no epoch and sequence";
    return false;
  }
  mark.found = true;
  mark.epoch = epoch;
  mark.committed = committed;
  return true;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

bool syncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Epochs a start takes when the database cannot say what it holds: never below the hours since
// 2024, so that a receiver whose spool directory was lost whole (its id set in the settings)
// still does not take an epoch it used before.
std::uint64_t timeEpoch() {
  const long long hours = (static_cast<long long>(std::time(nullptr)) - 1704067200LL) / 3600;
  return hours > 1 ? static_cast<std::uint64_t>(hours) : 1;
}

std::uint64_t epochOf(std::uint64_t seq) { return seq >> kEpochShift; }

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

// True when `p` holds exactly `entries` records, each after its 4-byte length.
bool wellFormedRow(const unsigned char* p, std::size_t size, std::uint64_t entries) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (size - at < 4 || size - at - 4 < readLe32(p + at)) return false;
    at += 4 + readLe32(p + at);
  }
  return at == size;
}

void addRange(std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t first,
              std::uint64_t last) {
  if (first > last) return;
  if (!ranges.empty() && ranges.back().second + 1 >= first && ranges.back().first <= first) {
    ranges.back().second = std::max(ranges.back().second, last);
    return;
  }
  ranges.emplace_back(first, last);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && merged.back().second + 1 >= r.first) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges.swap(merged);
}

// The numbers of `of` (within lo..hi) that `minus` does not hold.
std::vector<std::pair<std::uint64_t, std::uint64_t>> without(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& of,
                                                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& minus,
                                                             std::uint64_t lo, std::uint64_t hi) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (auto r : of) {
    r.first = std::max(r.first, lo);
    r.second = std::min(r.second, hi);
    if (r.first > r.second) continue;
    std::uint64_t at = r.first;
    for (const auto& m : minus) {
      if (m.second < at || m.first > r.second) continue;
      if (m.first > at) out.emplace_back(at, m.first - 1);
      if (m.second >= r.second) {
        at = r.second + 1;
        break;
      }
      at = m.second + 1;
    }
    if (at <= r.second) out.emplace_back(at, r.second);
  }
  return out;
}

std::uint64_t countOf(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += r.second - r.first + 1;
  return n;
}

}  // namespace

// What a rebuild carried into the new journal, and what it could not.
struct Journal::Carried {
  std::uint64_t entries = 0;  // undelivered entries now in the new journal
  std::uint64_t bytes = 0;    // their journalBytes
  Ranges lost;                // sequences of undelivered entries found nowhere
  std::string aside;          // the name the old file went to ("" when there was none)
  std::string unreadable;     // why the old file could not be read to its end ("" when it could)
  std::uint64_t highest = 0;  // the highest sequence carried
};

bool Journal::writeMark(std::uint64_t epoch, std::uint64_t committed) {
  if (m_markPath.empty()) return true;
  const std::string temp = m_markPath + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return false;
  char line[64];
  const int n = std::snprintf(line, sizeof line, "%llu %llu\n", static_cast<unsigned long long>(epoch),
                              static_cast<unsigned long long>(committed));
  const bool written = ::write(fd, line, static_cast<std::size_t>(n)) == n && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), m_markPath.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  syncDirectory(directoryOf(m_markPath));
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
      !exec(m_db, kSchema, error) || !upgradeEntryTable(error)) {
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
  std::lock_guard<std::mutex> g(m_readLock);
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
  std::lock_guard<std::mutex> g(m_readLock);
  sqlite3_finalize(m_select);
  m_select = nullptr;
  for (sqlite3** db : {&m_reader, &m_db}) {
    if (*db == nullptr) continue;
    if (keepFiles) sqlite3_db_config(*db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(*db);
    *db = nullptr;
  }
}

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
bool Journal::rebuild(const char* kind, const Ranges& existing, std::uint64_t released, std::uint64_t upTo,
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
      !exec(fresh, "pragma journal_mode=DELETE; pragma synchronous=FULL;", error) || !exec(fresh, kSchema, error) ||
      !exec(fresh, "begin immediate", error) ||
      sqlite3_prepare_v2(fresh, "insert into chunk (first_seq, last_seq, entries, records) values (?, ?, ?, ?)", -1,
                         &insert, nullptr) != SQLITE_OK) {
    return done(false);
  }
  Ranges covered;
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
      const std::uint32_t length = readLe32(p + at);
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
        if (entries == 0 || last != first + entries - 1 || !wellFormedRow(p, size, entries)) {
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
      std::lock_guard<std::mutex> g(m_lock);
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
        at += 4 + readLe32(p + at);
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
    std::lock_guard<std::mutex> g(m_lock);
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
  syncDirectory(directoryOf(m_path));
  return true;
}

bool Journal::open(const std::string& dir, std::uint64_t maxBytes, int syncMs, std::string& why, bool inMemory,
                   const JournalStart& start) {
  m_maxBytes = maxBytes;
  m_sync = std::chrono::milliseconds(std::max(syncMs, 0));
  m_inMemory = inMemory;
  m_stop = false;
  m_failing = false;
  m_lost.clear();
  m_heldAtOpen.clear();
  m_keysAtOpen.clear();
  m_pendingKeys.clear();
  m_keysAppended = m_keysCommitted = 0;
  m_entriesAtOpen = 0;
  m_trapEntriesAtOpen = 0;
  m_bytes = 0;
  m_deliveredAtOpen = 0;
  struct stat st {};
  // In memory the spool directory is used when it is there, never made.
  const bool haveDir = inMemory ? ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) : makeDirectories(dir, why);
  if (!inMemory && !haveDir) return false;
  m_markPath = haveDir ? dir + "/journal-epoch" : std::string();
  Mark mark;
  std::string markWhy;
  if (haveDir && !readMark(m_markPath, mark, markWhy)) {
    journalLog().RunLog(1, "fm_trapreceiver: %s: taken as missing", markWhy.c_str());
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
        if (!rebuild("damaged", Ranges(), static_cast<std::uint64_t>(std::max<std::int64_t>(delivered, 0)),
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
          journalLog().RunLog(1,
                              "fm_trapreceiver: journal %s is damaged (%s): moved aside as %s; %llu alarms recovered "
                              "from it, up to %llu lost (sequences %llu to %llu)",
                              m_path.c_str(), damage.c_str(), carried.aside.c_str(),
                              static_cast<unsigned long long>(carried.entries),
                              static_cast<unsigned long long>(lostTo - lostBase),
                              static_cast<unsigned long long>(lostBase + 1), static_cast<unsigned long long>(lostTo));
        } else {
          journalLog().RunLog(1,
                              "fm_trapreceiver: journal %s is damaged (%s): moved aside as %s; %llu alarms recovered "
                              "from it%s%s",
                              m_path.c_str(), damage.c_str(), carried.aside.c_str(),
                              static_cast<unsigned long long>(carried.entries),
                              carried.unreadable.empty() ? "" : ", the rest unreadable: ", carried.unreadable.c_str());
        }
      }
    } else if (start.history || mark.found) {
      journalLog().RunLog(1,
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
    m_bytes = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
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
    // goes in sequence order, so everything up to the database's highest is there.
    m_deliveredAtOpen = std::max(m_deliveredAtOpen, std::min(dbHighest, hwm));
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
        const std::uint32_t length = readLe32(p + at);
        const std::size_t len = std::min<std::size_t>(length, size - at - 4);
        if (first + i <= m_deliveredAtOpen) {
          --m_entriesAtOpen;
          m_bytes -= std::min<std::uint64_t>(m_bytes, length);
        } else if (isTrapEntry(p + at + 4, len)) {
          ++m_trapEntriesAtOpen;
        }
        at += 4 + len;
      }
    }
    sqlite3_finalize(s);
  }

  // The next sequence: above everything this receiver may have handed out before.
  std::uint64_t next;
  if (start.databaseAnswered) {
    next = std::max({hwm + 1, mark.committed + 1, dbHighest + 1, (mark.epoch << kEpochShift) + 1});
  } else {
    const std::uint64_t epoch =
        std::max({mark.epoch + 1, epochOf(hwm) + 1, epochOf(mark.committed) + 1, timeEpoch()});
    next = (epoch << kEpochShift) + 1;
    journalLog().RunLog(1,
                        "fm_trapreceiver: the alarm database did not answer at start (%s): this receiver's alarm "
                        "sequences go on in a fresh epoch %llu, from %llu",
                        start.databaseWhy.c_str(), static_cast<unsigned long long>(epoch),
                        static_cast<unsigned long long>(next));
  }
  m_nextSeq = next;
  m_committedSeq = next - 1;
  m_firstOfRun = next;
  m_epoch = epochOf(next);
  m_releaseUpTo = 0;
  if (!inMemory) {
    // Kept before any entry is taken: a crash now must not give these numbers out again.
    sqlite3_bind_text(m_meta, 1, "next_seq", -1, SQLITE_STATIC);
    sqlite3_bind_int64(m_meta, 2, static_cast<sqlite3_int64>(next));
    const int rc = sqlite3_step(m_meta);
    sqlite3_reset(m_meta);
    if (rc != SQLITE_DONE) return fail(sqlite3_errmsg(m_db));
    noteFiles();
  }
  if (haveDir && !writeMark(m_epoch, next - 1)) {
    journalLog().RunLog(1, "fm_trapreceiver: %s cannot be written: %s", m_markPath.c_str(), std::strerror(errno));
    if (!start.databaseAnswered) return fail("the fresh epoch cannot be kept in " + m_markPath);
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
  if (m_thread.joinable()) {
    m_thread.join();
    if (m_committedSeq > m_markedSeq) writeMark(m_epoch, m_committedSeq);
  }
  closeConnections(false);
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
  if (batch.inGroup) batch.endGroup(nullptr);
  if (batch.count == 0 && batch.groupCount == 0) return tally;
  const std::size_t handed = batch.records.size();
  const std::uint64_t bytes = handed - 4 * batch.count;
  bool first;
  {
    std::lock_guard<std::mutex> g(m_lock);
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
        if (i < batch.count) at += 4 + readLe32(p + at);
      }
      auto size = [&](std::size_t from, std::size_t to) { return starts[to] - starts[from] - 4 * (to - from); };
      auto traps = [&](std::size_t from, std::size_t to) {
        std::size_t n = 0;
        for (std::size_t e = from; e < to; ++e) n += isTrapEntry(p + starts[e] + 4, starts[e + 1] - starts[e] - 4);
        return n;
      };
      auto take = [&](std::size_t from, std::size_t to) {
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
  const std::uint64_t keys = m_keysAppended;
  auto done = [&] { return m_committedSeq >= target && m_keysCommitted >= keys; };
  // While the journal cannot be written, the receive thread does not wait for a commit that is
  // not coming: the inform's retransmission asks again.
  if (done() || m_failing) return done();
  if (!m_urgent) {
    // Someone (an inform's sender) waits for these: the sync interval is not waited out.
    m_urgent = true;
    m_wake.notify_one();
  }
  m_committed.wait_for(g, timeout, [&] { return done() || m_failing || !m_thread.joinable(); });
  return done();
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
      if (n == out.size()) grow(out);
      JournaledAlarm& j = out[n];
      if (decode(p + at, length, j)) {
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
    std::lock_guard<std::mutex> g(m_lock);
    committed = m_committedSeq;
  }
  if (through != nullptr) *through = committed;
  if (m_inMemory) {
    std::lock_guard<std::mutex> g(m_lock);
    std::size_t n = 0;
    // Each entry is read once (delivery retries the batch it holds): moved out, not copied.
    for (JournaledAlarm& j : m_held) {
      if (n == limit) break;
      if (j.seq <= afterSeq) continue;
      if (n == out.size()) grow(out);
      out[n].seq = j.seq;
      out[n].isTrap = j.isTrap;
      std::swap(out[n].alarm, j.alarm);
      std::swap(out[n++].trap, j.trap);
    }
    trim(out, n);
    return true;
  }
  afterSeq = std::max(afterSeq, m_deliveredAtOpen);
  if (readRecent(afterSeq, limit, out)) return true;
  std::lock_guard<std::mutex> g(m_readLock);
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
    journalLog().RunLog(1, "fm_trapreceiver: journal %s cannot be read: %s", m_path.c_str(), sqlite3_errmsg(m_reader));
    return false;
  }
  return true;
}

std::uint64_t Journal::takeLost(std::uint64_t afterSeq, std::uint64_t upTo) {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_lost.empty() || upTo <= afterSeq) return 0;
  const Ranges told = without(m_lost, Ranges(), afterSeq + 1, upTo);
  // What lies at or before afterSeq was delivered from memory after all: never told.
  m_lost = without(m_lost, Ranges{{0, upTo}}, 0, UINT64_MAX);
  return countOf(told);
}

bool Journal::commit(const std::string& records, std::size_t count, std::uint64_t firstSeq,
                     std::uint64_t releaseUpTo, std::uint64_t nextSeq, const std::vector<std::string>& keys,
                     std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(records.data());
  if (m_inMemory) {
    std::lock_guard<std::mutex> g(m_lock);
    for (std::size_t at = 0, i = 0; i < count; ++i) {
      const std::uint32_t size = readLe32(p + at);
      m_held.emplace_back();
      m_held.back().seq = firstSeq + i;
      decode(p + at + 4, size, m_held.back());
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
  Ranges existing;
  std::uint64_t released, upTo, held;
  {
    std::lock_guard<std::mutex> g(m_lock);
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
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& r : carried.lost) addRange(m_lost, r.first, r.second);
    m_bytes -= std::min(m_bytes, held - std::min(held, carried.bytes));
  }
  const std::uint64_t lost = countOf(carried.lost);
  journalLog().RunLog(1,
                      "fm_trapreceiver: journal %s was %s while the receiver ran: %s%s, a new one is made; %llu "
                      "alarms held carried into it, %llu lost",
                      m_path.c_str(), fault.c_str(), carried.aside.empty() ? "nothing left of it" : "moved aside as ",
                      carried.aside.c_str(), static_cast<unsigned long long>(carried.entries),
                      static_cast<unsigned long long>(lost));
  return opened;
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
  std::unique_lock<std::mutex> g(m_lock);
  // After a failure: what was accepted stays in memory, new alarms are refused, and the journal
  // tries again later. False: the stop came, and what is held is lost.
  auto holdAndRetry = [&] {
    m_failing = true;
    m_committed.notify_all();
    if (m_stop) {
      journalLog().RunLog(1, "fm_trapreceiver: stopping with the journal unwritable: %zu accepted alarms lost",
                          writingCount + m_pendingCount);
      return false;
    }
    m_wake.wait_for(g, retry, [&] { return m_stop; });
    retry = std::min(retry * 2, kRetryMax);
    return true;
  };
  for (;;) {
    const bool work = m_wake.wait_for(
        g, kFileCheck, [&] {
          return m_stop || m_pendingCount > 0 || !m_pendingKeys.empty() || m_releaseUpTo > released ||
                 writingCount > 0 || !writingKeys.empty();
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
          journalLog().RunLog(1,
                              "fm_trapreceiver: journal %s was %s and cannot be made again (%s): %zu accepted alarms "
                              "held in memory, new alarms dropped until it can",
                              m_path.c_str(), fault.c_str(), error.c_str(), writingCount + m_pendingCount);
        }
        if (!holdAndRetry()) return;
        continue;
      }
      fault.clear();
      if (m_failing) journalLog().RunLog(1, "fm_trapreceiver: journal %s writable again", m_path.c_str());
      m_failing = false;
      retry = kRetryFirst;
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
    m_wake.wait_until(g, lastCommit + m_sync, [&] { return m_stop || m_urgent; });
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
      if (m_failing) journalLog().RunLog(1, "fm_trapreceiver: journal %s writable again", m_path.c_str());
      m_failing = false;
      retry = kRetryFirst;
      m_committed.notify_all();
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
      journalLog().RunLog(1,
                          "fm_trapreceiver: journal %s cannot be written (%s): %zu accepted alarms held in "
                          "memory, new alarms dropped until it can",
                          m_path.c_str(), error.c_str(), writingCount);
    }
    if (!holdAndRetry()) return;
  }
}

}  // namespace fmrecv
