// Writing journaled alarms into tbl_alarm exactly once, on a connection of the writer's own.
#include "alarm_writer.h"

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmrecv {

namespace {

constexpr const char* kColumns =
    "DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, OccurUtc, OccurNeTime, "
    "OccurDst, FieldText, ExtendInfo, SourceIP, ReceiverID, JournalSeq";
constexpr int kColumnCount = 17;

std::string placeholders(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += i == 0 ? "?" : ", ?";
  return s;
}

// One field of the dead-letter form: "<byte length>:<bytes>,".
void appendField(std::string& out, const std::string& bytes) {
  out += std::to_string(bytes.size());
  out += ':';
  out += bytes;
  out += ',';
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

struct AlarmWriter::Impl {
  std::string receiverId;
  Ovixfmdb::DBSettings settings;
  std::unique_ptr<SAConnection> conn;
  std::atomic<bool> interrupted{false};

  std::string table(const char* name) const { return settings.tablePrefix + name; }

  void connect() {
    SAConnectOptions opts;
    opts.timeoutMs = settings.timeoutMs;
    opts.passFile = settings.passFile;
    opts.fetchRows = settings.fetchRows;
    conn = SAConnection::Connect(settings.url, opts);
  }

  void bindAlarm(SACommand& cmd, std::uint64_t seq, const StoredAlarm& a) const {
    int p = 1;
    cmd.bind(p++, static_cast<long long>(a.devId));
    cmd.bind(p++, static_cast<long long>(a.devType));
    cmd.bind(p++, static_cast<long long>(a.alarmId));
    cmd.bind(p++, ovix_sql::storableText(a.alarmName));
    cmd.bind(p++, a.level);
    cmd.bind(p++, a.category);
    cmd.bind(p++, a.alarmType);
    cmd.bind(p++, ovix_sql::storableText(a.neFdn));
    cmd.bind(p++, ovix_sql::storableText(a.fdn));
    cmd.bind(p++, static_cast<long long>(a.occurUtc));
    cmd.bind(p++, static_cast<long long>(a.occurNeTime));
    cmd.bind(p++, static_cast<long long>(a.occurDst));
    cmd.bind(p++, ovix_sql::storableText(a.fieldText));
    cmd.bind(p++, ovix_sql::storableText(a.extendInfo));
    cmd.bind(p++, ovix_sql::storableText(a.sourceIp));
    cmd.bind(p++, receiverId);
    cmd.bind(p++, static_cast<long long>(seq));
  }

  void writeBatch(const std::vector<JournaledAlarm>& batch, Outcome& out) {
    conn->Begin();
    SACommand insert(conn.get(), "insert into " + table("tbl_alarm") + " (" + kColumns + ") values (" +
                                     placeholders(kColumnCount) + ") on conflict (ReceiverID, JournalSeq) do nothing");
    SACommand mark(conn.get(), "savepoint fm_alarm_row");
    SACommand release(conn.get(), "release savepoint fm_alarm_row");
    SACommand undo(conn.get(), "rollback to savepoint fm_alarm_row");
    SACommand dead(conn.get(), "insert into " + table("tbl_alarm_deadletter") +
                                   " (ReceiverID, JournalSeq, Reason, AlarmHex, DeadAt) values (?, ?, ?, ?, ?)"
                                   " on conflict (ReceiverID, JournalSeq) do nothing");
    for (const JournaledAlarm& j : batch) {
      mark.Execute();
      try {
        bindAlarm(insert, j.seq, j.alarm);
        insert.Execute();
        ++(insert.RowsAffected() > 0 ? out.inserted : out.duplicates);
        release.Execute();
      } catch (const SAException& e) {
        if (!e.ErrIsDataRefused()) throw;
        undo.Execute();
        release.Execute();
        const std::string reason = ovix_sql::storableText(e.ErrText());
        dead.bind(1, receiverId)
            .bind(2, static_cast<long long>(j.seq))
            .bind(3, reason)
            .bind(4, deadLetterHex(j.alarm))
            .bind(5, static_cast<long long>(std::time(nullptr)));
        dead.Execute();
        out.deadLettered.emplace_back(j.seq, reason);
      }
    }
    conn->Commit();
  }
};

AlarmWriter::AlarmWriter(std::string receiverId) : m_impl(new Impl) { m_impl->receiverId = std::move(receiverId); }

AlarmWriter::~AlarmWriter() { delete m_impl; }

bool AlarmWriter::open(std::string& why) {
  if (!Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), m_impl->settings, why)) return false;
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
  if (m_impl->interrupted.load()) {
    out.error = "the alarm writer was interrupted";
    return out;
  }
  try {
    if (!m_impl->conn || !m_impl->conn->isConnected()) m_impl->connect();
    m_impl->writeBatch(batch, out);
    out.committed = true;
  } catch (const SAException& e) {
    out = Outcome();
    out.error = e.ErrText();
    if (m_impl->conn && m_impl->conn->isConnected() && m_impl->conn->inTransaction()) {
      try {
        m_impl->conn->Rollback();
      } catch (const SAException&) {
        m_impl->conn->Disconnect();  // opened again by the next write
      }
    }
  } catch (const std::exception& e) {
    out = Outcome();
    out.error = e.what();
  }
  return out;
}

void AlarmWriter::interrupt() { m_impl->interrupted.store(true); }

}  // namespace fmrecv
