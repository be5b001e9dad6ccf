// Which failures of the alarm database the writer takes for a row's and which for the
// database's own, on real SQLite and PostgreSQL: rows that fail alone are dead-lettered with the
// database's reason, whatever the error; a batch of which every row fails alike, or a statement
// no row can pass (a dropped column), is an outage and is written again later.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "alarm_writer.h"
#include "test_database.h"
#include "test_support.h"

namespace {

using fmrecv::AlarmWriter;
using fmrecv::JournaledAlarm;

JournaledAlarm row(std::uint64_t seq) {
  JournaledAlarm j;
  j.seq = seq;
  j.alarm.devId = 7;
  j.alarm.devType = 12;
  j.alarm.alarmId = static_cast<unsigned int>(1000 + seq);
  j.alarm.alarmName = "Link down";
  j.alarm.level = 2;
  j.alarm.neFdn = "NE=7";
  j.alarm.fdn = "NE=7/Board=" + std::to_string(seq);
  j.alarm.extendInfo = "ext";
  j.alarm.sourceIp = "127.0.0.1";
  return j;
}

std::vector<JournaledAlarm> rows(std::uint64_t first, std::size_t count) {
  std::vector<JournaledAlarm> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(row(first + i));
  return out;
}

bool isPostgres(fmtest::DbBackend b) { return b == fmtest::DbBackend::PostgreSQL; }

class RowIsolation : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    m_db.reset(new fmtest::TestDatabase(GetParam(), m_root));
    m_db->execFile("db/alarm_schema.sql");
    if (pg()) m_db->execFile("db/alarm_upgrade.postgresql.sql");
    std::string why;
    ASSERT_TRUE(m_writer.open(why)) << why;
  }
  bool pg() const { return isPostgres(GetParam()); }
  std::string table(const char* name) const { return m_db->prefix() + name; }

  // A trigger that refuses the alarms `condition` (SQL on new.*) names: on PostgreSQL it raises
  // P0001 with the text `message` followed by the alarm id when `withId`; SQLite's RAISE(ABORT)
  // takes a literal only, so there the text is `message` alone.
  void refuseWhere(const std::string& condition, const std::string& message, bool withId) {
    if (pg()) {
      const std::string text = "'" + message + "'" + (withId ? " || ' ' || new.AlarmID" : "");
      m_db->exec("create or replace function " + table("refuse_alarm") + "() returns trigger language plpgsql as $$ "
                 "begin if " + condition + " then raise exception '%', " + text + "; end if; return new; end $$;"
                 "create trigger refuse before insert on " + table("tbl_alarm") +
                 " for each row execute function " + table("refuse_alarm") + "()");
    } else {
      m_db->exec("create trigger refuse before insert on tbl_alarm when " + condition + " begin select raise(abort, '" +
                 message + "'); end");
    }
  }
  void allowAll() {
    m_db->exec(pg() ? "drop trigger refuse on " + table("tbl_alarm") : std::string("drop trigger refuse"));
  }
  // The reason a refused alarm is dead-lettered with.
  std::string reason(const std::string& message, unsigned int alarmId = 0) const {
    return pg() ? "ERROR:  " + message + (alarmId != 0 ? " " + std::to_string(alarmId) : "") : message;
  }

  std::set<long> stored(const char* name = "tbl_alarm") const {
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), std::string("select JournalSeq as s from ") + table(name));
    cmd.Execute();
    std::set<long> out;
    while (cmd.FetchNext()) out.insert(cmd.Field("s").asLong());
    return out;
  }

  fmtest::InstallRoot m_root;
  std::unique_ptr<fmtest::TestDatabase> m_db;
  AlarmWriter m_writer{"rx-iso"};
};

// A trigger refusing some rows (alone, in a run, at either end): each refused row is
// dead-lettered with the trigger's own message, every other row stored in the same commit.
TEST_P(RowIsolation, RowsATriggerRefusesAreDeadLetteredWithItsMessage) {
  refuseWhere("new.AlarmID % 97 = 0 or new.AlarmID between 1200 and 1209", "refused alarm", true);
  const std::vector<JournaledAlarm> batch = rows(1, 600);
  std::set<long> refused;
  for (const JournaledAlarm& j : batch) {
    if (j.alarm.alarmId % 97 == 0 || (j.alarm.alarmId >= 1200 && j.alarm.alarmId <= 1209)) refused.insert(j.seq);
  }
  const AlarmWriter::Outcome out = m_writer.write(batch);
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_FALSE(out.refusedAlike);
  EXPECT_EQ(out.inserted, batch.size() - refused.size());
  ASSERT_EQ(out.deadLettered.size(), refused.size());
  for (const auto& [seq, why] : out.deadLettered) {
    EXPECT_EQ(refused.count(static_cast<long>(seq)), 1u) << seq;
    EXPECT_EQ(why, reason("refused alarm", static_cast<unsigned int>(1000 + seq)));
  }
  EXPECT_EQ(stored("tbl_alarm_deadletter"), refused);
  std::set<long> good;
  for (const JournaledAlarm& j : batch) {
    if (!refused.count(static_cast<long>(j.seq))) good.insert(static_cast<long>(j.seq));
  }
  EXPECT_EQ(stored(), good);
}

// One error for every row, that does not name the values: the database's fault. Nothing is
// dead-lettered, the batch waits, and is stored whole once the trigger is gone. A batch of one
// row refused so is no proof either; with a good row beside it, it is.
TEST_P(RowIsolation, EveryRowRefusedAlikeIsAnOutageNotThousandsOfDeadLetters) {
  refuseWhere("1 = 1", "closed for maintenance", false);
  AlarmWriter::Outcome out = m_writer.write(rows(1, 300));
  EXPECT_FALSE(out.committed);
  EXPECT_TRUE(out.refusedAlike);
  EXPECT_NE(out.error.find(reason("closed for maintenance")), std::string::npos) << out.error;
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(stored("tbl_alarm_deadletter").empty());
  allowAll();
  out = m_writer.write(rows(1, 300));
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 300u);

  refuseWhere("new.AlarmID = 1301", "refused alarm", true);
  out = m_writer.write(rows(301, 1));
  EXPECT_FALSE(out.committed);
  EXPECT_TRUE(out.refusedAlike);
  out = m_writer.write(rows(301, 2));
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 1u);
  ASSERT_EQ(out.deadLettered.size(), 1u);
  EXPECT_EQ(out.deadLettered[0].first, 301u);
  EXPECT_EQ(out.deadLettered[0].second, reason("refused alarm", 1301));
}

// An error that names the values (here a unique index of the operator's on FDN) is the row's
// own, even for a batch of that one row.
TEST_P(RowIsolation, ARowRefusedForItsValuesIsDeadLetteredEvenAlone) {
  m_db->exec("create unique index uq_fdn on " + table("tbl_alarm") + " (FDN)");
  ASSERT_TRUE(m_writer.write(rows(9, 1)).committed);
  std::vector<JournaledAlarm> clash = rows(10, 1);
  clash[0].alarm.fdn = "NE=7/Board=9";
  const AlarmWriter::Outcome out = m_writer.write(clash);
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_FALSE(out.refusedAlike);
  ASSERT_EQ(out.deadLettered.size(), 1u);
  EXPECT_EQ(out.deadLettered[0].first, 10u);
  EXPECT_NE(out.deadLettered[0].second.find(pg() ? "uq_fdn" : "UNIQUE constraint failed"), std::string::npos)
      << out.deadLettered[0].second;
  EXPECT_EQ(stored(), (std::set<long>{9}));
  EXPECT_EQ(stored("tbl_alarm_deadletter"), (std::set<long>{10}));
}

// A column the writer names is gone: no row can pass, nothing is dead-lettered; once it is back
// everything is stored.
TEST_P(RowIsolation, ADroppedColumnIsAnOutageUntilItIsBack) {
  m_db->exec("alter table " + table("tbl_alarm") + " drop column ExtendInfo");
  AlarmWriter::Outcome out = m_writer.write(rows(1, 50));
  EXPECT_FALSE(out.committed);
  EXPECT_FALSE(out.refusedAlike);
  EXPECT_NE(out.error.find(pg() ? "extendinfo" : "ExtendInfo"), std::string::npos) << out.error;
  EXPECT_TRUE(stored("tbl_alarm_deadletter").empty());
  m_db->exec("alter table " + table("tbl_alarm") + " add column ExtendInfo varchar(1024) not null default ''");
  out = m_writer.write(rows(1, 50));
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 50u);
  EXPECT_TRUE(out.deadLettered.empty());
}

JournaledAlarm trapRow(std::uint64_t seq) {
  JournaledAlarm j;
  j.seq = seq;
  j.isTrap = true;
  fmrecv::TrapRecord& t = j.trap;
  t.receivedMs = 1767225600123LL + static_cast<long long>(seq);
  t.sourceIp = "192.0.2.9";
  t.sourcePort = 40000 + static_cast<unsigned>(seq);
  t.listener = "udp:0.0.0.0:162";
  t.version = 2;
  t.inform = seq % 2 == 0;
  t.principal = "community #1";
  t.trapOid = "1.3.6.1.4.1.99999.0." + std::to_string(seq);
  t.uptime = 12345;
  t.reason = fmrecv::TrapReason::UnknownDevice;
  t.varbinds = "1.3.6.1.4.1.99999.1.1 = INTEGER: " + std::to_string(seq);
  return j;
}

// Trap records go to tbl_trap in the same commit as the alarms beside them, once: a replay
// inserts nothing twice, and every column holds what the record held.
TEST_P(RowIsolation, TrapRecordsAreStoredOnceBesideTheAlarms) {
  std::vector<JournaledAlarm> batch = rows(1, 3);
  for (std::uint64_t seq = 4; seq <= 6; ++seq) batch.push_back(trapRow(seq));
  batch.push_back(row(7));
  batch[4].trap.detail = "alarm 5: \xff bad";  // not UTF-8: stored as '?'
  AlarmWriter::Outcome out = m_writer.write(batch);
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 7u);
  out = m_writer.write(batch);
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.duplicates, 7u);
  EXPECT_EQ(stored(), (std::set<long>{1, 2, 3, 7}));
  EXPECT_EQ(stored("tbl_trap"), (std::set<long>{4, 5, 6}));
  auto conn = m_db->connect();
  SACommand cmd(conn.get(), "select TrapSeq, ReceiverID, JournalSeq, ReceivedAt, SourceIP, SourcePort, Listener, Version, "
                            "PduType, Principal, TrapOID, AgentAddress, Uptime, DevID, DevType, Reason, Detail, "
                            "AlarmCount, Varbinds from " + table("tbl_trap") + " order by TrapSeq");
  cmd.Execute();
  long last = 0;
  for (std::uint64_t seq = 4; seq <= 6; ++seq) {
    SCOPED_TRACE(seq);
    ASSERT_TRUE(cmd.FetchNext());
    const fmrecv::TrapRecord t = trapRow(seq).trap;
    EXPECT_GT(cmd.Field("TrapSeq").asLong(), last);
    last = cmd.Field("TrapSeq").asLong();
    EXPECT_EQ(cmd.Field("ReceiverID").asString(), "rx-iso");
    EXPECT_EQ(cmd.Field("JournalSeq").asLong(), static_cast<long>(seq));
    EXPECT_EQ(cmd.Field("ReceivedAt").asLong(), t.receivedMs);
    EXPECT_EQ(cmd.Field("SourceIP").asString(), "192.0.2.9");
    EXPECT_EQ(cmd.Field("SourcePort").asLong(), static_cast<long>(t.sourcePort));
    EXPECT_EQ(cmd.Field("Listener").asString(), "udp:0.0.0.0:162");
    EXPECT_EQ(cmd.Field("Version").asLong(), 2);
    EXPECT_EQ(cmd.Field("PduType").asString(), seq % 2 == 0 ? "inform" : "trap");
    EXPECT_EQ(cmd.Field("Principal").asString(), "community #1");
    EXPECT_EQ(cmd.Field("TrapOID").asString(), t.trapOid);
    EXPECT_EQ(cmd.Field("AgentAddress").asString(), "");
    EXPECT_EQ(cmd.Field("Uptime").asLong(), 12345);
    EXPECT_EQ(cmd.Field("DevID").asLong(), 0);
    EXPECT_EQ(cmd.Field("Reason").asString(), "unknown_device");
    EXPECT_EQ(cmd.Field("Detail").asString(), seq == 5 ? "alarm 5: ? bad" : "");
    EXPECT_EQ(cmd.Field("AlarmCount").asLong(), 0);
    EXPECT_EQ(cmd.Field("Varbinds").asString(), t.varbinds);
  }
  EXPECT_FALSE(cmd.FetchNext());
}

// Trap records a trigger refuses are dead-lettered in tbl_trap_deadletter with its message and
// the record's bytes; the alarms and the other records of the batch are stored.
TEST_P(RowIsolation, TrapRecordsATriggerRefusesAreDeadLettered) {
  if (pg()) {
    m_db->exec("create function " + table("refuse_trap") + "() returns trigger language plpgsql as $$ begin "
               "if new.SourcePort % 3 = 0 then raise exception 'refused port %', new.SourcePort; end if; "
               "return new; end $$; create trigger refuse before insert on " + table("tbl_trap") +
               " for each row execute function " + table("refuse_trap") + "()");
  } else {
    m_db->exec("create trigger refuse before insert on tbl_trap when new.SourcePort % 3 = 0 "
               "begin select raise(abort, 'refused port'); end");
  }
  std::vector<JournaledAlarm> batch;
  std::set<long> refused, kept, alarms;
  for (std::uint64_t seq = 1; seq <= 60; ++seq) {
    batch.push_back(seq % 4 == 0 ? row(seq) : trapRow(seq));
    if (seq % 4 == 0) {
      alarms.insert(static_cast<long>(seq));
    } else {
      ((40000 + seq) % 3 == 0 ? refused : kept).insert(static_cast<long>(seq));
    }
  }
  const AlarmWriter::Outcome out = m_writer.write(batch);
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(stored(), alarms);
  EXPECT_EQ(stored("tbl_trap"), kept);
  EXPECT_EQ(stored("tbl_trap_deadletter"), refused);
  ASSERT_EQ(out.deadLettered.size(), refused.size());
  for (const auto& [seq, why] : out.deadLettered) {
    EXPECT_EQ(why, pg() ? "ERROR:  refused port " + std::to_string(40000 + seq) : std::string("refused port"));
  }
  auto conn = m_db->connect();
  SACommand cmd(conn.get(), "select JournalSeq, TrapHex from " + table("tbl_trap_deadletter") + " order by JournalSeq");
  cmd.Execute();
  while (cmd.FetchNext()) {
    EXPECT_EQ(cmd.Field("TrapHex").asString(),
              fmrecv::deadLetterHex(trapRow(static_cast<std::uint64_t>(cmd.Field("JournalSeq").asLong())).trap));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RowIsolation, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
