// Writing journaled alarms into tbl_alarm exactly once, on a connection of the writer's own.
#include "alarm_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "fm_apps/database.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"
#include "record_fields.h"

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

}  // namespace

// A record as the receiver had it, before any text was made storable (see tbl_alarm_deadletter
// and tbl_trap_deadletter): every field in its table's column order.
template <typename Record>
std::string deadLetterForm(const Record& r) {
  std::string raw;
  forEachField(Fields<Record>::table, [&](const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (IsTextField<F>::value) {
      appendField(raw, r.*field.member);
    } else if constexpr (IsNamedField<F>::value) {
      appendField(raw, field.text(r));
    } else {
      appendField(raw, std::to_string(field.get(r)));
    }
  });
  return fmapp::hexText(raw.data(), raw.size());
}

std::string deadLetterHex(const StoredAlarm& alarm) { return deadLetterForm(alarm); }
std::string deadLetterHex(const TrapRecord& record) { return deadLetterForm(record); }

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
    conn = fmapp::connectOwn(settings, cancel);
  }

  // Well-formed texts (the usual case) are bound as the record holds them, which outlives the
  // bulk insert; others become a storable copy.
  static void setText(SAParam& p, const std::string& text) {
    if (plainAscii(text) || (text.find('\0') == std::string::npos && ovix_sql::isUtf8(text))) {
      p.setAsStringView(text);
    } else {
      p.setAsString(ovix_sql::storableText(text));
    }
  }

  // The values of a row in the order of writtenColumns<Record>(): the record's fields, then its
  // identity.
  template <typename Record>
  void fill(const JournaledAlarm& j, const Record& r, std::vector<SAParam>& v) const {
    std::size_t i = 0;
    forEachField(Fields<Record>::table, [&](const auto& field) {
      using F = std::decay_t<decltype(field)>;
      if constexpr (IsTextField<F>::value) {
        setText(v[i++], r.*field.member);
      } else if constexpr (IsNamedField<F>::value) {
        v[i++].setAsString(field.text(r));
      } else {
        v[i++].setAsLong(field.get(r));
      }
    });
    v[i].setAsStringView(receiverId);
    v[i + 1].setAsLong(static_cast<long long>(j.seq));
  }

  void fillAlarm(std::size_t row, std::vector<SAParam>& v) const {
    const JournaledAlarm& j = (*batch)[alarmRows.empty() ? row : alarmRows[row]];
    fill(j, j.alarm, v);
  }

  void fillTrap(std::size_t row, std::vector<SAParam>& v) const {
    const JournaledAlarm& j = (*batch)[trapRows[row]];
    fill(j, j.trap, v);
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
      ra = conn->BulkInsert(bulk, alarms, [this](std::size_t row, std::vector<SAParam>& v) { fillAlarm(row, v); });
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
  m_impl->bulk.columns = writtenColumns<StoredAlarm>();
  m_impl->bulk.keyColumns = {kIdentityColumns[0], kIdentityColumns[1]};
  m_impl->trapBulk.columns = writtenColumns<TrapRecord>();
  m_impl->trapBulk.keyColumns = m_impl->bulk.keyColumns;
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

bool AlarmWriter::concurrent() const {
  Ovixfmdb::DBSettings settings = m_impl->settings;
  std::string why;
  if (settings.url.empty() && !Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), settings, why)) {
    return false;
  }
  return ovix_sql::isPostgresUrl(settings.url);
}

void AlarmWriter::interrupt() { m_impl->cancel->cancel(); }

int AlarmWriter::serverProcessId() const { return m_impl->conn ? m_impl->conn->serverProcessId() : 0; }

}  // namespace fmrecv
