// The alarm writer against real SQLite and PostgreSQL databases.
#include "alarm_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_database.h"
#include "test_support.h"

namespace {

using fmrecv::AlarmWriter;
using fmrecv::JournaledAlarm;
using fmrecv::StoredAlarm;

StoredAlarm sampleAlarm(unsigned int n) {
  StoredAlarm a;
  a.devId = 100 + n;
  a.devType = 7;
  a.alarmId = 3000 + n;
  a.alarmName = "link down " + std::to_string(n);
  a.level = 2;
  a.category = 4;
  a.alarmType = 1;
  a.neFdn = "NE=" + std::to_string(n);
  a.fdn = "NE=" + std::to_string(n) + ",Port=1";
  a.occurUtc = 1700000000L + n;
  a.occurNeTime = 1700003600L + n;
  a.occurDst = 0;
  a.fieldText = "1.2.3=" + std::to_string(n);
  a.extendInfo = "ext " + std::to_string(n);
  a.sourceIp = "192.0.2." + std::to_string(n % 250);
  return a;
}

std::vector<JournaledAlarm> batchOf(std::uint64_t firstSeq, unsigned int count) {
  std::vector<JournaledAlarm> batch;
  for (unsigned int i = 0; i < count; ++i) batch.push_back(JournaledAlarm{firstSeq + i, sampleAlarm(i)});
  return batch;
}

class AlarmWriterTest : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    m_db.reset(new fmtest::TestDatabase(GetParam(), m_root));
    m_db->execFile("db/alarm_schema.sql");
    if (GetParam() == fmtest::DbBackend::PostgreSQL) m_db->execFile("db/alarm_upgrade.postgresql.sql");
  }

  std::string table(const char* name) const { return m_db->prefix() + name; }

  long count(const std::string& sqlTail) const {
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), "select count(*) as n from " + sqlTail);
    cmd.Execute();
    EXPECT_TRUE(cmd.FetchNext());
    return cmd.Field("n").asLong();
  }

  fmtest::InstallRoot m_root;
  std::unique_ptr<fmtest::TestDatabase> m_db;
};

TEST_P(AlarmWriterTest, StoresEveryColumnAndAssignsAscendingAlarmSeq) {
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  const AlarmWriter::Outcome out = writer.write(batchOf(41, 3));
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 3u);
  EXPECT_EQ(out.duplicates, 0u);
  EXPECT_TRUE(out.deadLettered.empty());

  auto conn = m_db->connect();
  SACommand cmd(conn.get(),
                "select AlarmSeq, DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, "
                "OccurUtc, OccurNeTime, OccurDst, FieldText, ExtendInfo, SourceIP, ReceiverID, JournalSeq from " +
                    table("tbl_alarm") + " order by AlarmSeq");
  cmd.Execute();
  long lastSeq = 0;
  for (unsigned int i = 0; i < 3; ++i) {
    ASSERT_TRUE(cmd.FetchNext());
    const StoredAlarm a = sampleAlarm(i);
    EXPECT_GT(cmd.Field("AlarmSeq").asLong(), lastSeq);
    lastSeq = cmd.Field("AlarmSeq").asLong();
    EXPECT_EQ(cmd.Field("DevID").asLong(), static_cast<long>(a.devId));
    EXPECT_EQ(cmd.Field("DevType").asLong(), 7);
    EXPECT_EQ(cmd.Field("AlarmID").asLong(), static_cast<long>(a.alarmId));
    EXPECT_EQ(cmd.Field("AlarmName").asString(), a.alarmName);
    EXPECT_EQ(cmd.Field("AlarmLevel").asLong(), 2);
    EXPECT_EQ(cmd.Field("Category").asLong(), 4);
    EXPECT_EQ(cmd.Field("AlarmType").asLong(), 1);
    EXPECT_EQ(cmd.Field("NEFDN").asString(), a.neFdn);
    EXPECT_EQ(cmd.Field("FDN").asString(), a.fdn);
    EXPECT_EQ(cmd.Field("OccurUtc").asLong(), a.occurUtc);
    EXPECT_EQ(cmd.Field("OccurNeTime").asLong(), a.occurNeTime);
    EXPECT_EQ(cmd.Field("OccurDst").asLong(), 0);
    EXPECT_EQ(cmd.Field("FieldText").asString(), a.fieldText);
    EXPECT_EQ(cmd.Field("ExtendInfo").asString(), a.extendInfo);
    EXPECT_EQ(cmd.Field("SourceIP").asString(), a.sourceIp);
    EXPECT_EQ(cmd.Field("ReceiverID").asString(), "rx-a");
    EXPECT_EQ(cmd.Field("JournalSeq").asLong(), static_cast<long>(41 + i));
  }
  EXPECT_FALSE(cmd.FetchNext());
}

TEST_P(AlarmWriterTest, ReplayInsertsNothingAndCountsDuplicates) {
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  ASSERT_TRUE(writer.write(batchOf(1, 5)).committed);
  // Overlapping replay: 3 already there, 2 new.
  const AlarmWriter::Outcome out = writer.write(batchOf(3, 5));
  ASSERT_TRUE(out.committed) << out.error;
  EXPECT_EQ(out.inserted, 2u);
  EXPECT_EQ(out.duplicates, 3u);
  EXPECT_EQ(count(table("tbl_alarm")), 7);
  // Another receiver's alarms with the same journal sequences are other alarms.
  AlarmWriter other("rx-b");
  ASSERT_TRUE(other.open(why)) << why;
  const AlarmWriter::Outcome second = other.write(batchOf(1, 5));
  ASSERT_TRUE(second.committed) << second.error;
  EXPECT_EQ(second.inserted, 5u);
  EXPECT_EQ(count(table("tbl_alarm") + " where ReceiverID = 'rx-b'"), 5);
}

INSTANTIATE_TEST_SUITE_P(Backends, AlarmWriterTest, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
