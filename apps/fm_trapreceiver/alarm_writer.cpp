// Writing journaled alarms into tbl_alarm exactly once, on a connection of the writer's own.
#include "alarm_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmrecv {

namespace {

// One field of the dead-letter form: "<byte length>:<bytes>,".
void appendField(std::string& out, const std::string& bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
  out += ',';
}

// True when every byte is ASCII other than NUL (texts of alarms nearly always are): such a text
// is stored as it is. Eight bytes at a time.
bool plainAscii(const std::string& text) {
  constexpr std::uint64_t kLow = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // A set high bit, or a zero byte (which makes (w - kLow) borrow into its high bit).
    if (((w | (w - kLow)) & kHigh) != 0) return false;
  }
  for (; left > 0; ++p, --left) {
    if (*p == '\0' || (static_cast<unsigned char>(*p) & 0x80) != 0) return false;
  }
  return true;
}

std::string hexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

}  // namespace

// The alarm as the receiver had it, before any text was made storable (see tbl_alarm_deadletter).
std::string deadLetterHex(const StoredAlarm& a) {
  std::string raw;
  appendField(raw, std::to_string(a.devId));
  appendField(raw, std::to_string(a.devType));
  appendField(raw, std::to_string(a.alarmId));
  appendField(raw, a.alarmName);
  appendField(raw, std::to_string(a.level));
  appendField(raw, std::to_string(a.category));
  appendField(raw, std::to_string(a.alarmType));
  appendField(raw, a.neFdn);
  appendField(raw, a.fdn);
  appendField(raw, std::to_string(a.occurUtc));
  appendField(raw, std::to_string(a.occurNeTime));
  appendField(raw, std::to_string(a.occurDst));
  appendField(raw, a.fieldText);
  appendField(raw, a.extendInfo);
  appendField(raw, a.sourceIp);
  return hexOf(raw);
}

std::string deadLetterHex(const TrapRecord& t) {
  std::string raw;
  appendField(raw, std::to_string(t.receivedMs));
  appendField(raw, t.sourceIp);
  appendField(raw, std::to_string(t.sourcePort));
  appendField(raw, t.listener);
  appendField(raw, std::to_string(t.version));
  appendField(raw, t.inform ? "inform" : "trap");
  appendField(raw, t.principal);
  appendField(raw, t.trapOid);
  appendField(raw, t.agentAddress);
  appendField(raw, std::to_string(t.uptime));
  appendField(raw, std::to_string(t.devId));
  appendField(raw, std::to_string(t.devType));
  appendField(raw, trapReasonName(t.reason));
  appendField(raw, t.detail);
  appendField(raw, std::to_string(t.alarmCount));
  appendField(raw, t.varbinds);
  return hexOf(raw);
}

struct AlarmWriter::Impl {
  std::string receiverId;
  Ovixfmdb::DBSettings settings;
  std::shared_ptr<SACancelToken> cancel = std::make_shared<SACancelToken>();
  std::unique_ptr<SAConnection> conn;
  SABulkInsert bulk;      // tbl_alarm
  SABulkInsert trapBulk;  // tbl_trap
  std::string deadLetterSql, trapDeadLetterSql;
  const std::vector<JournaledAlarm>* batch = nullptr;  // the batch being written, for fill()
  // The batch's trap records, and its alarms when it has both (else row i is alarm i).
  std::vector<std::size_t> alarmRows, trapRows;

  void connect() {
    conn.reset();
    SAConnectOptions opts;
    opts.timeoutMs = settings.timeoutMs;
    opts.passFile = settings.passFile;
    opts.fetchRows = settings.fetchRows;
    opts.cancel = cancel;
    conn = SAConnection::Connect(settings.url, opts);
  }

  // Well-formed texts (the usual case) are copied into the value's own buffer.
  static void setText(SAParam& p, const std::string& text) {
    if (plainAscii(text) || (text.find('\0') == std::string::npos && ovix_sql::isUtf8(text))) {
      p.setAsString(text);
    } else {
      p.setAsString(ovix_sql::storableText(text));
    }
  }

  void fill(std::size_t row, std::vector<SAParam>& v) const {
    const JournaledAlarm& j = (*batch)[alarmRows.empty() ? row : alarmRows[row]];
    const StoredAlarm& a = j.alarm;
    v[0].setAsLong(a.devId);
    v[1].setAsLong(a.devType);
    v[2].setAsLong(a.alarmId);
    setText(v[3], a.alarmName);
    v[4].setAsLong(a.level);
    v[5].setAsLong(a.category);
    v[6].setAsLong(a.alarmType);
    setText(v[7], a.neFdn);
    setText(v[8], a.fdn);
    v[9].setAsLong(a.occurUtc);
    v[10].setAsLong(a.occurNeTime);
    v[11].setAsLong(a.occurDst);
    setText(v[12], a.fieldText);
    setText(v[13], a.extendInfo);
    setText(v[14], a.sourceIp);
    v[15].setAsString(receiverId);
    v[16].setAsLong(static_cast<long long>(j.seq));
  }

  void fillTrap(std::size_t row, std::vector<SAParam>& v) const {
    const JournaledAlarm& j = (*batch)[trapRows[row]];
    const TrapRecord& t = j.trap;
    v[0].setAsString(receiverId);
    v[1].setAsLong(static_cast<long long>(j.seq));
    v[2].setAsLong(t.receivedMs);
    setText(v[3], t.sourceIp);
    v[4].setAsLong(t.sourcePort);
    setText(v[5], t.listener);
    v[6].setAsLong(t.version);
    v[7].setAsString(t.inform ? "inform" : "trap");
    setText(v[8], t.principal);
    setText(v[9], t.trapOid);
    setText(v[10], t.agentAddress);
    v[11].setAsLong(t.uptime);
    v[12].setAsLong(t.devId);
    v[13].setAsLong(t.devType);
    v[14].setAsString(trapReasonName(t.reason));
    setText(v[15], t.detail);
    v[16].setAsLong(t.alarmCount);
    setText(v[17], t.varbinds);
  }

  // Dead letters of one table's refused rows (row i of the bulk is entry rows[i], or entry i
  // when `rows` is empty): seq, reason and the original bytes.
  template <typename Hex>
  void deadLetter(const SABulkResult& r, const std::vector<std::size_t>& rows, const std::vector<JournaledAlarm>& all,
                  const std::string& sql, Hex hex, Outcome& out) {
    if (r.refused.empty()) return;
    SACommand dead(conn.get(), sql);
    const long long now = static_cast<long long>(std::time(nullptr));
    for (const auto& refused : r.refused) {
      const JournaledAlarm& j = all[rows.empty() ? refused.first : rows[refused.first]];
      const std::string reason = ovix_sql::storableText(refused.second.ErrText());
      dead.bind(1, receiverId)
          .bind(2, static_cast<long long>(j.seq))
          .bind(3, reason)
          .bind(4, hex(j))
          .bind(5, now);
      dead.Execute();
      out.deadLettered.emplace_back(j.seq, reason);
    }
  }

  // True when every row failed alone with the same error that may or may not be the rows'
  // own. One good alarm among them shows the database takes rows, and so would any other error
  // (errors that name the values are the rows' own); without one, thousands of alarms are not
  // dead-lettered for what is more likely a fault of the database's (a trigger that refuses
  // everything).
  static bool refusedAlike(const SABulkResult& r, std::size_t rows) {
    if (r.inserted + r.duplicates > 0 || r.refused.size() != rows || rows == 0) return false;
    const SAException& first = r.refused.front().second;
    for (const auto& refused : r.refused) {
      const SAException& e = refused.second;
      if (e.ErrIsDataRefused() || e.ErrSQLState() != first.ErrSQLState() || e.ErrText() != first.ErrText()) {
        return false;
      }
    }
    return true;
  }

  // False when the batch was refused alike (rolled back; see refusedAlike).
  bool writeBatch(const std::vector<JournaledAlarm>& entries, Outcome& out) {
    alarmRows.clear();
    trapRows.clear();
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].isTrap) trapRows.push_back(i);
    }
    if (!trapRows.empty()) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].isTrap) alarmRows.push_back(i);
      }
    }
    const std::size_t alarms = entries.size() - trapRows.size();
    conn->Begin();
    batch = &entries;
    SABulkResult ra, rt;
    if (alarms > 0) {
      ra = conn->BulkInsert(bulk, alarms, [this](std::size_t row, std::vector<SAParam>& v) { fill(row, v); });
    }
    if (!trapRows.empty()) {
      rt = conn->BulkInsert(trapBulk, trapRows.size(),
                            [this](std::size_t row, std::vector<SAParam>& v) { fillTrap(row, v); });
    }
    batch = nullptr;
    const bool alarmsAlike = refusedAlike(ra, alarms), trapsAlike = refusedAlike(rt, trapRows.size());
    if (alarmsAlike || trapsAlike) {
      conn->Rollback();
      out.error = std::string("every ") + (alarmsAlike ? "alarm" : "trap record") +
                  " of the batch was refused alike, taken for a fault of the database: " +
                  (alarmsAlike ? ra : rt).refused.front().second.ErrText();
      out.refusedAlike = true;
      return false;
    }
    out.inserted = ra.inserted + rt.inserted;
    out.duplicates = ra.duplicates + rt.duplicates;
    deadLetter(ra, alarmRows, entries, deadLetterSql, [](const JournaledAlarm& j) { return deadLetterHex(j.alarm); },
               out);
    deadLetter(rt, trapRows, entries, trapDeadLetterSql, [](const JournaledAlarm& j) { return deadLetterHex(j.trap); },
               out);
    std::sort(out.deadLettered.begin(), out.deadLettered.end());
    conn->Commit();
    return true;
  }
};

AlarmWriter::AlarmWriter(std::string receiverId) : m_impl(new Impl) {
  m_impl->receiverId = std::move(receiverId);
  m_impl->bulk.columns = {"DevID",       "DevType",  "AlarmID",   "AlarmName",  "AlarmLevel", "Category",
                          "AlarmType",   "NEFDN",    "FDN",       "OccurUtc",   "OccurNeTime", "OccurDst",
                          "FieldText",   "ExtendInfo", "SourceIP", "ReceiverID", "JournalSeq"};
  m_impl->bulk.keyColumns = {"ReceiverID", "JournalSeq"};
  m_impl->trapBulk.columns = {"ReceiverID", "JournalSeq", "ReceivedAt", "SourceIP", "SourcePort", "Listener",
                              "Version",    "PduType",    "Principal",  "TrapOID",  "AgentAddress", "Uptime",
                              "DevID",      "DevType",    "Reason",     "Detail",   "AlarmCount",  "Varbinds"};
  m_impl->trapBulk.keyColumns = {"ReceiverID", "JournalSeq"};
}

AlarmWriter::~AlarmWriter() { delete m_impl; }

bool AlarmWriter::open(std::string& why) {
  // Stored with every alarm and every dead letter: one the database refused would refuse them all.
  const std::string& id = m_impl->receiverId;
  if (id.empty() || id.size() > kMaxReceiverIdBytes || id.find('\0') != std::string::npos || !ovix_sql::isUtf8(id)) {
    why = "the receiver id must be 1 to " + std::to_string(kMaxReceiverIdBytes) + " bytes of UTF-8 text";
    return false;
  }
  if (!Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), m_impl->settings, why)) return false;
  const std::string& prefix = m_impl->settings.tablePrefix;
  m_impl->bulk.table = prefix + "tbl_alarm";
  m_impl->trapBulk.table = prefix + "tbl_trap";
  m_impl->deadLetterSql = "insert into " + prefix +
                          "tbl_alarm_deadletter (ReceiverID, JournalSeq, Reason, AlarmHex, DeadAt) values (?, ?, ?, ?, ?)"
                          " on conflict (ReceiverID, JournalSeq) do nothing";
  m_impl->trapDeadLetterSql = "insert into " + prefix +
                              "tbl_trap_deadletter (ReceiverID, JournalSeq, Reason, TrapHex, DeadAt) values (?, ?, ?, ?, ?)"
                              " on conflict (ReceiverID, JournalSeq) do nothing";
  try {
    m_impl->connect();
  } catch (const SAException& e) {
    why = "cannot open the alarm database: " + e.ErrText();
    return false;
  }
  return true;
}

AlarmWriter::Outcome AlarmWriter::write(const std::vector<JournaledAlarm>& batch) {
  Outcome out;
  if (m_impl->cancel->cancelled()) {
    out.error = "the alarm writer was interrupted";
    return out;
  }
  if (m_impl->bulk.table.empty()) {
    out.error = "the alarm writer is not open";
    return out;
  }
  if (batch.empty()) {
    out.committed = true;
    return out;
  }
  try {
    if (!m_impl->conn || !m_impl->conn->isConnected()) m_impl->connect();
    out.committed = m_impl->writeBatch(batch, out);
  } catch (const std::exception& e) {
    out = Outcome();
    const auto* db = dynamic_cast<const SAException*>(&e);
    out.error = db != nullptr ? db->ErrText() : e.what();
    // Closing rolls back; the next write opens a fresh connection (a read-only or broken one
    // would not mend on its own).
    m_impl->batch = nullptr;
    m_impl->conn.reset();
  }
  return out;
}

bool AlarmWriter::highestSequence(std::uint64_t& seq, std::string& why) {
  seq = 0;
  if (m_impl->bulk.table.empty()) {
    why = "the alarm writer is not open";
    return false;
  }
  try {
    if (!m_impl->conn || !m_impl->conn->isConnected()) m_impl->connect();
    // In the unique key's order, backwards: the key's index gives the answer without a scan.
    for (const char* table : {"tbl_alarm", "tbl_alarm_deadletter", "tbl_trap", "tbl_trap_deadletter"}) {
      SACommand cmd(m_impl->conn.get(), "select JournalSeq from " + m_impl->settings.tablePrefix + table +
                                            " where ReceiverID = ? and JournalSeq is not null"
                                            " order by JournalSeq desc limit 1");
      cmd.bind(1, m_impl->receiverId);
      try {
        cmd.Execute();
      } catch (const SAException& e) {
        // A database made before trap records holds none (its trap tables come with fmdb-init).
        const bool trapTable = std::strncmp(table, "tbl_trap", 8) == 0;
        if (trapTable && e.ErrClass() == SA_Err_SQL && m_impl->conn->isConnected() && !m_impl->conn->inTransaction()) {
          why = std::string(table) + " cannot be read (" + e.ErrText() +
                "): run fmdb-init on the database; trap records wait in the journal until it can be written";
          continue;
        }
        throw;
      }
      if (cmd.FetchNext()) seq = std::max<std::uint64_t>(seq, static_cast<std::uint64_t>(cmd.Field(1).asLong()));
    }
    return true;
  } catch (const std::exception& e) {
    const auto* db = dynamic_cast<const SAException*>(&e);
    why = db != nullptr ? db->ErrText() : e.what();
    m_impl->conn.reset();
    return false;
  }
}

void AlarmWriter::interrupt() { m_impl->cancel->cancel(); }

int AlarmWriter::serverProcessId() const { return m_impl->conn ? m_impl->conn->serverProcessId() : 0; }

}  // namespace fmrecv
