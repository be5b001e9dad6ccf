// The alarm writer against real SQLite and PostgreSQL databases.
#include "alarm_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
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

// The journal sequence runs from firstSeq, but the contents depend on the position alone.
// batchOf(3, 5) therefore carries sequences 3 to 7 with the alarms of n = 0 to 4, so a replayed
// sequence may arrive with other contents than those stored under it.
std::vector<JournaledAlarm> batchOf(std::uint64_t firstSeq, unsigned int count) {
  std::vector<JournaledAlarm> batch;
  for (unsigned int i = 0; i < count; ++i) batch.push_back(JournaledAlarm{firstSeq + i, sampleAlarm(i)});
  return batch;
}

bool isPostgres(fmtest::DbBackend b) { return b == fmtest::DbBackend::PostgreSQL; }

// Gives a test its own install root and database on the backend named by the parameter. Checks
// read through connections separate from the writer's, so they see what was committed and not what
// the writer merely holds in an open transaction.
class AlarmWriterTest : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  // The schema is loaded here unless a derived fixture asks for an empty database. The virtual
  // call reaches the derived class because googletest runs SetUp after construction. PostgreSQL
  // also gets the upgrade script on top of the schema.
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    m_db.reset(new fmtest::TestDatabase(GetParam(), m_root));
    if (!upgradeTest()) {
      m_db->execFile("db/alarm_schema.sql");
      if (isPostgres(GetParam())) m_db->execFile("db/alarm_upgrade.postgresql.sql");
    }
  }
  // A fixture that returns true starts without tables and has to create them before it opens a
  // writer.
  virtual bool upgradeTest() const { return false; }

  // The stored texts of one column, in AlarmSeq order.
  std::vector<std::string> column(const std::string& name) const {
    // The name goes into the SQL text unquoted, so callers pass column names or expressions and
    // never data.
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), "select " + name + " as v from " + table("tbl_alarm") + " order by AlarmSeq");
    cmd.Execute();
    std::vector<std::string> out;
    while (cmd.FetchNext()) out.push_back(cmd.Field("v").asString());
    return out;
  }

  std::string table(const char* name) const { return m_db->prefix() + name; }

  // Takes whatever follows "from", so a where clause can be appended to the table name.
  long count(const std::string& sqlTail) const {
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), "select count(*) as n from " + sqlTail);
    cmd.Execute();
    // EXPECT rather than ASSERT, because googletest's ASSERT macros return without a value and do
    // not compile in a function that returns one.
    EXPECT_TRUE(cmd.FetchNext());
    return cmd.Field("n").asLong();
  }

  // Declared before m_db, which was built with it. Members are destroyed in reverse order, so the
  // database object goes while its root still exists.
  fmtest::InstallRoot m_root;
  std::unique_ptr<fmtest::TestDatabase> m_db;
};

TEST_P(AlarmWriterTest, StoresEveryColumnAndAssignsAscendingAlarmSeq) {
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  // Starting at 41 keeps the journal sequences apart from the row positions 0 to 2, so a writer
  // that stored the position instead would be noticed.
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
  // Starting from 0 also requires the first assigned AlarmSeq to be positive.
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
  // No fourth row may exist, so the batch was stored exactly once.
  EXPECT_FALSE(cmd.FetchNext());
}

// An alarm's identity is the pair of receiver id and journal sequence. The contents play no part:
// the overlapping rows here differ from the stored ones and still count as duplicates.
TEST_P(AlarmWriterTest, ReplayInsertsNothingAndCountsDuplicates) {
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  ASSERT_TRUE(writer.write(batchOf(1, 5)).committed);
  // Overlapping replay: 3 already there, 2 new.
  const AlarmWriter::Outcome out = writer.write(batchOf(3, 5));
  ASSERT_TRUE(out.committed) << out.error;
  // Sequences 1 to 5 are stored and the second batch brings 3 to 7, so 3, 4 and 5 are duplicates,
  // 6 and 7 are new, and the table ends with 7 rows.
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

// Fixes the text rules both backends must share: every byte that is not part of valid UTF-8
// becomes one question mark, a text ends at its first NUL, and valid multi-byte characters,
// control characters and backslashes pass unchanged.
TEST_P(AlarmWriterTest, TextsAreStoredAlikeOnBothBackends) {
  struct Case {
    std::string in, stored;
  };
  // The surrogate's three bytes ed a0 80 give three question marks and the overlong c0 af gives
  // two. Texts with a NUL need an explicit length (4 + 1 + 6 = 11), since a string built from a
  // bare literal stops there. The split literal after \xff keeps "def" from being read as more hex
  // digits. Tab, newline, backslash and \N have special meaning in PostgreSQL's COPY text format
  // and must be escaped to survive.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {std::string("abc\xff" "def"), "abc?def"},
      {std::string("cut \xc3"), "cut ?"},
      {std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1"), std::string("\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa1")},
      {std::string("surrogate \xed\xa0\x80."), "surrogate ???."},
      {std::string("overlong \xc0\xaf"), "overlong ??"},
      {std::string("ends\0hidden", 11), "ends"},
      {std::string("\0", 1), ""},
      {"tab\there\nnew line\r\\back\\N", "tab\there\nnew line\r\\back\\N"},
  };
  std::vector<JournaledAlarm> batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Case i gets journal sequence i + 1, which the comparison below uses to find its row again.
    JournaledAlarm j{i + 1, sampleAlarm(static_cast<unsigned int>(i))};
    j.alarm.alarmName = cases[i].in;
    j.alarm.neFdn = cases[i].in;
    j.alarm.fdn = cases[i].in;
    j.alarm.fieldText = cases[i].in;
    j.alarm.extendInfo = cases[i].in;
    j.alarm.sourceIp = cases[i].in;
    batch.push_back(j);
  }
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  // The whole batch, and again after a replay forces the row-by-row path.
  for (int pass = 0; pass < 2; ++pass) {
    // Leaves sequences 1 to 4 in place, so the second pass mixes duplicates with new rows: of the
    // 9 cases 4 are already there and 5 are inserted.
    if (pass == 1) m_db->exec("delete from " + table("tbl_alarm") + " where JournalSeq > 4");
    const AlarmWriter::Outcome out = writer.write(batch);
    ASSERT_TRUE(out.committed) << out.error;
    EXPECT_TRUE(out.deadLettered.empty());
    EXPECT_EQ(out.inserted, pass == 0 ? cases.size() : cases.size() - 4);
    for (const char* col : {"AlarmName", "NEFDN", "FDN", "FieldText", "ExtendInfo", "SourceIP"}) {
      std::vector<std::string> got = column(col);
      ASSERT_EQ(got.size(), cases.size()) << col;
      std::vector<std::string> bySeq(cases.size());
      const std::vector<std::string> seqs = column("JournalSeq");
      // Both column() calls order by AlarmSeq and nothing writes between them, so index r means
      // the same row in each. Sorting by journal sequence makes the check independent of the order
      // of insertion.
      for (std::size_t r = 0; r < got.size(); ++r) bySeq[std::stoul(seqs[r]) - 1] = got[r];
      for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(bySeq[i], cases[i].stored) << col << " case " << i;
    }
  }
}

// Makes one row of a batch refused by the database itself: on PostgreSQL a text longer than its
// column, on SQLite (which has no lengths) a trigger.
class RefusedRows : public AlarmWriterTest {
protected:
  // 1025 characters are one more than the column holds. Device 666 lies outside the 100 to 399
  // that the sample alarms of these tests use, so the trigger hits no other row.
  void refuse(StoredAlarm& a) {
    if (isPostgres(GetParam())) {
      a.fdn = std::string(1025, 'x');
    } else {
      a.devId = 666;
    }
  }
  // The reason must be the database's own message, unaltered, as it is compared whole both in the
  // outcome and in the dead-letter table.
  std::string expectedReason() const {
    return isPostgres(GetParam()) ? "ERROR:  value too long for type character varying(1024)" : "device 666 is refused";
  }
  void SetUp() override {
    AlarmWriterTest::SetUp();
    // A skip in the base SetUp returns from that function alone. Without this check the code would
    // go on to use m_db, which has not been created when the backend is skipped.
    if (IsSkipped()) return;
    if (!isPostgres(GetParam())) {
      // In SQLite, raise(abort) undoes the failing statement but leaves the transaction open, so
      // the writer can carry on with the remaining rows.
      m_db->exec("create trigger refuse_666 before insert on tbl_alarm when new.DevID = 666 "
                 "begin select raise(abort, 'device 666 is refused'); end");
    }
  }
};

TEST_P(RefusedRows, GoToTheDeadLetterTableAndTheRestIsCommitted) {
  // Refused rows first, in the middle and last; part of the batch is a replay.
  std::vector<JournaledAlarm> batch = batchOf(1, 60);
  for (std::size_t i : {0u, 29u, 30u, 59u}) refuse(batch[i].alarm);
  // This row is refused anyway. The invalid byte is there to show that the dead letter keeps the
  // original bytes, where a stored alarm would have a question mark.
  batch[29].alarm.extendInfo = std::string("bad \xfe byte");
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  // Indexes 40 to 49 are sequences 41 to 50, none of them refused, so these ten become the
  // duplicates of the full write.
  ASSERT_TRUE(writer.write(std::vector<JournaledAlarm>(batch.begin() + 40, batch.begin() + 50)).committed);

  const AlarmWriter::Outcome out = writer.write(batch);
  ASSERT_TRUE(out.committed) << out.error;
  // 60 rows less 4 refused and 10 already stored leaves 46 inserted; with the earlier 10 the table
  // holds 56.
  EXPECT_EQ(out.inserted, 46u);
  EXPECT_EQ(out.duplicates, 10u);
  ASSERT_EQ(out.deadLettered.size(), 4u);
  // Sequences of the indexes 0, 29, 30 and 59. The outcome has to list dead letters in batch
  // order.
  const std::uint64_t deadSeqs[] = {1, 30, 31, 60};
  for (std::size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(out.deadLettered[k].first, deadSeqs[k]);
    EXPECT_EQ(out.deadLettered[k].second, expectedReason());
  }
  EXPECT_EQ(count(table("tbl_alarm")), 56);
  EXPECT_EQ(count(table("tbl_alarm") + " where JournalSeq in (1, 30, 31, 60)"), 0);

  auto conn = m_db->connect();
  SACommand cmd(conn.get(), "select ReceiverID, JournalSeq, Reason, AlarmHex, DeadAt from " +
                                table("tbl_alarm_deadletter") + " order by JournalSeq");
  cmd.Execute();
  const long long now = static_cast<long long>(std::time(nullptr));
  for (std::uint64_t seq : deadSeqs) {
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field("ReceiverID").asString(), "rx-a");
    EXPECT_EQ(cmd.Field("JournalSeq").asLong(), static_cast<long>(seq));
    EXPECT_EQ(cmd.Field("Reason").asString(), expectedReason());
    // The original bytes, the bad one included.
    EXPECT_EQ(cmd.Field("AlarmHex").asString(), fmrecv::deadLetterHex(batch[seq - 1].alarm));
    // DeadAt is in seconds since the epoch. The minute of tolerance allows for a slow run and for
    // a small difference between clocks.
    EXPECT_LE(std::llabs(cmd.Field("DeadAt").asLong() - now), 60);
  }
  EXPECT_FALSE(cmd.FetchNext());

  // A replay of the batch stores nothing twice, dead letters included.
  const AlarmWriter::Outcome again = writer.write(batch);
  ASSERT_TRUE(again.committed) << again.error;
  EXPECT_EQ(again.inserted, 0u);
  EXPECT_EQ(again.duplicates, 56u);
  // The four rows are refused and reported again on a replay, since they never reached tbl_alarm,
  // but the dead-letter table keeps one row for each.
  EXPECT_EQ(again.deadLettered.size(), 4u);
  EXPECT_EQ(count(table("tbl_alarm_deadletter")), 4);
}

// A batch long enough to be written several rows per statement, with a remainder: refused rows
// at either end of a statement and in the remainder, rows stored before on both sides of a
// statement boundary, and one journal sequence twice in the batch (the first one counts). On
// SQLite also with the refusing rule's other outcomes: FAIL keeps what the statement stored before
// the refused row, ROLLBACK ends the transaction.
TEST_P(RefusedRows, LongBatchCountsEveryRowOnceAndStoresEachWhereItBelongs) {
  // 128 rows per statement on SQLite: two statements and a remainder of 44.
  std::vector<JournaledAlarm> batch = batchOf(1, 300);
  // With 128 rows per statement, indexes 0 and 127 are the first and last row of the first
  // statement, 150 lies inside the second (128 to 255), and 297 is in the remainder (256 to 299).
  const std::vector<std::size_t> refused = {0, 127, 150, 297};
  for (std::size_t i : refused) refuse(batch[i].alarm);
  // Index 170 now repeats sequence 170 of index 169 with different contents, and sequence 171 no
  // longer occurs in the batch.
  batch[170].seq = batch[169].seq;
  // Indexes 115 to 124 and 130 to 139 lie on both sides of the boundary at 128 and avoid the
  // refused rows, so all 20 can be stored beforehand.
  std::vector<JournaledAlarm> before(batch.begin() + 115, batch.begin() + 125);
  before.insert(before.end(), batch.begin() + 130, batch.begin() + 140);

  std::vector<std::string> rules = {"abort"};
  if (!isPostgres(GetParam())) rules.insert(rules.end(), {"fail", "rollback"});
  for (const std::string& rule : rules) {
    SCOPED_TRACE(rule);
    // The rules share one database, so both tables are emptied to make the counts below hold for
    // each rule alone.
    m_db->exec("delete from " + table("tbl_alarm") + "; delete from " + table("tbl_alarm_deadletter"));
    if (rule != "abort") {
      // The trigger made in SetUp already uses abort; for another rule it has to be dropped and
      // created again.
      m_db->exec("drop trigger refuse_666; create trigger refuse_666 before insert on tbl_alarm when new.DevID = 666 "
                 "begin select raise(" + rule + ", 'device 666 is refused'); end");
    }
    AlarmWriter writer("rx-a");
    std::string why;
    ASSERT_TRUE(writer.open(why)) << why;
    ASSERT_EQ(writer.write(before).inserted, 20u);

    const AlarmWriter::Outcome out = writer.write(batch);
    // raise(rollback) ends the transaction under the writer, so rows accepted earlier in the batch
    // are lost with it. The write has to report failure, leaving the 20 rows committed before and
    // no dead letters.
    if (rule == "rollback") {
      EXPECT_FALSE(out.committed);
      EXPECT_EQ(out.error, expectedReason());
      EXPECT_EQ(count(table("tbl_alarm")), 20);
      EXPECT_EQ(count(table("tbl_alarm_deadletter")), 0);
      continue;
    }
    ASSERT_TRUE(out.committed) << out.error;
    // 300 rows less 4 refused, 20 stored before and 1 repeated sequence gives 275 inserted; the 20
    // and the repeated one make 21 duplicates.
    EXPECT_EQ(out.inserted, 275u);
    EXPECT_EQ(out.duplicates, 21u);
    ASSERT_EQ(out.deadLettered.size(), refused.size());
    for (std::size_t k = 0; k < refused.size(); ++k) {
      EXPECT_EQ(out.deadLettered[k].first, batch[refused[k]].seq);
      EXPECT_EQ(out.deadLettered[k].second, expectedReason());
    }

    // Every stored row has the values of the row its sequence came with.
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), "select JournalSeq, DevID, AlarmName, FDN, SourceIP, OccurNeTime from " +
                                  table("tbl_alarm") + " order by JournalSeq");
    cmd.Execute();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // Sequences rise with the index, so the query returns rows in batch order once the refused
      // ones and the repeated sequence are left out. 295 rows remain, the 275 inserted now and the
      // 20 from before.
      if (i == 170 || std::find(refused.begin(), refused.end(), i) != refused.end()) continue;
      const StoredAlarm& a = batch[i].alarm;
      ASSERT_TRUE(cmd.FetchNext()) << "row " << i;
      EXPECT_EQ(cmd.Field("JournalSeq").asLong(), static_cast<long>(batch[i].seq));
      EXPECT_EQ(cmd.Field("DevID").asLong(), static_cast<long>(a.devId)) << "row " << i;
      EXPECT_EQ(cmd.Field("AlarmName").asString(), a.alarmName) << "row " << i;
      EXPECT_EQ(cmd.Field("FDN").asString(), a.fdn) << "row " << i;
      EXPECT_EQ(cmd.Field("SourceIP").asString(), a.sourceIp) << "row " << i;
      EXPECT_EQ(cmd.Field("OccurNeTime").asLong(), a.occurNeTime) << "row " << i;
    }
    EXPECT_FALSE(cmd.FetchNext());
  }
}

// A file no write can change while it lives: immutable for root (whom modes do not stop),
// mode 0444 for anyone else.
class ReadOnlyFile {
public:
  // The file must already exist, since set() changes its attributes and does not create it.
  explicit ReadOnlyFile(std::string path) : m_path(std::move(path)) { set(true); }
  // The flag has to go before the test's files are removed, as an immutable file cannot be deleted
  // even by root. For other users the mode becomes 0644, whatever it was before.
  ~ReadOnlyFile() { set(false); }

private:
  // A void function of its own, because ASSERT macros cannot be used in a constructor or
  // destructor. A failed ASSERT leaves this function but not the test.
  void set(bool on) {
    if (::geteuid() != 0) {
      ::chmod(m_path.c_str(), on ? 0444 : 0644);
      return;
    }
    const int fd = ::open(m_path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    int flags = 0;
    // Setting the flags replaces the whole word, so the current ones are read first and only the
    // immutable bit is changed.
    EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << "immutable flag not supported here";
    ::close(fd);
  }
  std::string m_path;
};

// The process's writes into files fail past their first KiB, as on a full disk (EFBIG instead
// of ENOSPC): the database cannot write its journal.
class FileSizeLimit {
public:
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &m_old);
    // By default SIGXFSZ ends the process. Once it is ignored, the write fails with EFBIG instead,
    // so this must come before the limit is lowered.
    m_oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_old;
    // Only the soft limit is lowered. The hard limit stays, so an unprivileged process may raise
    // the soft one again in the destructor.
    limit.rlim_cur = 1024;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_old);
    ::signal(SIGXFSZ, m_oldHandler);
  }

private:
  rlimit m_old {};
  void (*m_oldHandler)(int) = nullptr;
};

// A stopped PostgreSQL server process, continued at the end whatever happens.
class StoppedProcess {
public:
  // SIGSTOP cannot be caught or ignored, so the server process goes silent while its connection
  // stays open. The process must run on this machine and the test must be allowed to signal it.
  explicit StoppedProcess(int pid) : m_pid(pid) { EXPECT_EQ(::kill(m_pid, SIGSTOP), 0); }
  ~StoppedProcess() { ::kill(m_pid, SIGCONT); }

private:
  int m_pid;
};

// For each fault, a failed write must leave no trace and give an error text, and the same writer,
// without being opened again, must store the whole batch once the fault is gone.
TEST_P(AlarmWriterTest, UnusableDatabaseStoresNothingAndTheRetryStoresAll) {
  struct Fault {
    const char* name;
    // Such a writer has stored nothing before the failure, so the table holds 0 rows afterwards
    // and 200 after the retry, instead of 1 and 201.
    bool beforeOpen;        // injected before the writer connects
    std::string error;      // the write's error text ("" when it varies)
    // The returned function shares ownership of the fault object, so the fault lasts until it is
    // called. If an assertion leaves the test early, destroying it still lifts the fault.
    // std::function needs copyable captures, hence shared_ptr.
    std::function<std::function<void()>(AlarmWriter&)> inject;  // returns the heal
  };
  const std::string sqliteFile = m_root.root() + "var/db/fm.sqlite";
  std::vector<Fault> faults;
  if (!isPostgres(GetParam())) {
    faults.push_back({"locked by another writer", false, "database is locked", [this](AlarmWriter&) {
                        std::shared_ptr<SAConnection> holder(m_db->connect().release());
                        holder->ExecuteScript("begin exclusive");
                        return std::function<void()>([holder] { holder->Rollback(); });
                      }});
    // Opening succeeds even though the file can only be read; the error first appears at the
    // write.
    faults.push_back({"read-only file", true, "attempt to write a readonly database", [sqliteFile](AlarmWriter&) {
                        auto ro = std::make_shared<ReadOnlyFile>(sqliteFile);
                        // Once the injector has returned, this closure holds the last reference,
                        // so the reset runs the destructor and makes the file writable. The lambda
                        // is mutable because reset() changes its captured copy.
                        return std::function<void()>([ro]() mutable { ro.reset(); });
                      }});
    faults.push_back({"file size limit reached (a full disk)", false, "disk I/O error", [](AlarmWriter&) {
                        auto full = std::make_shared<FileSizeLimit>();
                        return std::function<void()>([full]() mutable { full.reset(); });
                      }});
  } else {
    faults.push_back({"table locked by another session", false, "no answer from the database server within 300 ms",
                      [this](AlarmWriter&) {
                        std::shared_ptr<SAConnection> holder(m_db->connect().release());
                        holder->Begin();
                        // An access exclusive lock conflicts with every other lock mode, so the
                        // writer's insert waits until the configured 300 ms have passed.
                        holder->ExecuteScript("lock table " + table("tbl_alarm") + " in access exclusive mode");
                        return std::function<void()>([holder] { holder->Rollback(); });
                      }});
    faults.push_back({"read-only transactions", true, "ERROR:  cannot execute COPY FROM in a read-only transaction",
                      [](AlarmWriter&) {
                        // libpq reads PGOPTIONS when it connects, so the variable must be set
                        // before the writer opens. A session already started keeps the default
                        // after the variable is gone.
                        auto ro = std::make_shared<fmtest::EnvGuard>("PGOPTIONS", "-c default_transaction_read_only=on");
                        return std::function<void()>([ro]() mutable { ro.reset(); });
                      }});
    faults.push_back({"server process terminated", false, "", [this](AlarmWriter& w) {
                        auto conn = m_db->connect();
                        SACommand kill(conn.get(), "select pg_terminate_backend(?) as done");
                        // The process id exists only while the writer is connected, which is why
                        // this fault is injected after opening.
                        kill.bind(1, w.serverProcessId());
                        kill.Execute();
                        EXPECT_TRUE(kill.FetchNext());
                        // There is nothing to undo: the terminated session is gone, and the retry
                        // has to connect anew.
                        return std::function<void()>([] {});
                      }});
  }
  // Keeps the wait on a locked table short, and its value appears in the expected PostgreSQL error
  // text. It is written before any writer of this test is built.
  m_db->writeConfig("POOL_TIMEOUT_MS=300\n");
  // Runs on across the faults, so no batch reuses a sequence. The first fault takes 1 and then 2
  // to 201, and the next one starts at 202.
  std::uint64_t seq = 1;
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    m_db->exec("delete from " + table("tbl_alarm"));
    AlarmWriter writer("rx-a");
    std::function<void()> heal;
    if (f.beforeOpen) heal = f.inject(writer);
    std::string why;
    ASSERT_TRUE(writer.open(why)) << why;
    if (!f.beforeOpen) {
      ASSERT_TRUE(writer.write(batchOf(seq, 1)).committed);  // connected and working
      seq += 1;
      heal = f.inject(writer);
    }
    const std::vector<JournaledAlarm> batch = batchOf(seq, 200);
    seq += 200;
    const AlarmWriter::Outcome failed = writer.write(batch);
    EXPECT_FALSE(failed.committed);
    if (!f.error.empty()) {
      EXPECT_EQ(failed.error, f.error);
    } else {
      EXPECT_FALSE(failed.error.empty());
    }
    EXPECT_EQ(failed.inserted, 0u);
    EXPECT_TRUE(failed.deadLettered.empty());
    heal();
    // Counted after the heal, since a lock still held would block this query as well.
    EXPECT_EQ(count(table("tbl_alarm")), f.beforeOpen ? 0 : 1);
    EXPECT_EQ(count(table("tbl_alarm_deadletter")), 0);
    const AlarmWriter::Outcome retried = writer.write(batch);
    ASSERT_TRUE(retried.committed) << retried.error;
    EXPECT_EQ(retried.inserted, 200u);
    EXPECT_EQ(count(table("tbl_alarm")), f.beforeOpen ? 200 : 201);
  }
}

TEST_P(AlarmWriterTest, InterruptEndsAWriteBlockedOnTheDatabase) {
  // 30 seconds is far beyond the limits checked below, so a write that ends in time was ended by
  // the interrupt and not by the timeout.
  m_db->writeConfig("POOL_TIMEOUT_MS=30000\n");
  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  ASSERT_TRUE(writer.write(batchOf(1, 1)).committed);
  // PostgreSQL: the server process stopped (SIGSTOP); SQLite: the file locked by another writer.
  std::unique_ptr<StoppedProcess> stopped;
  std::unique_ptr<SAConnection> holder;
  if (isPostgres(GetParam())) {
    ASSERT_GT(writer.serverProcessId(), 0);
    stopped.reset(new StoppedProcess(writer.serverProcessId()));
  } else {
    holder = m_db->connect();
    holder->ExecuteScript("begin exclusive");
  }
  // write() runs on a second thread while interrupt() is called from this one, so the two must
  // work at the same time on one writer. The destructor of a future from std::async waits for its
  // task, so the writer outlives the thread using it.
  auto pending = std::async(std::launch::async, [&writer] { return writer.write(batchOf(2, 500)); });
  // Still running after 300 ms shows that the write is really blocked; otherwise the interrupt
  // would have nothing to end.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  writer.interrupt();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  const AlarmWriter::Outcome out = pending.get();
  EXPECT_FALSE(out.committed);
  EXPECT_EQ(out.inserted, 0u);
  // The server process must run again, or the SQLite lock be released, before the later write and
  // the count can be judged.
  stopped.reset();
  if (holder) holder->Rollback();
  // Every later write returns at once.
  const AlarmWriter::Outcome later = writer.write(batchOf(2, 500));
  EXPECT_FALSE(later.committed);
  // An interrupt is final for the writer: the database is usable again here, yet the write is
  // refused.
  EXPECT_EQ(later.error, "the alarm writer was interrupted");
  // Only the row committed before the block remains; nothing of the 500 was stored.
  EXPECT_EQ(count(table("tbl_alarm")), 1);
}

TEST_P(AlarmWriterTest, OpenRefusesAReceiverIdTheTableCannotHold) {
  // Empty, one byte over the limit, not valid UTF-8, and with a NUL inside. The explicit length of
  // 3 keeps the NUL and the x in the last one.
  for (const std::string& id : {std::string(), std::string(65, 'r'), std::string("r\xff"), std::string("r\0x", 3)}) {
    AlarmWriter writer(id);
    std::string why;
    EXPECT_FALSE(writer.open(why));
    EXPECT_EQ(why, "the receiver id must be 1 to 64 bytes of UTF-8 text");
  }
  // Exactly 64 bytes is still accepted, and the write shows that the column really holds it.
  AlarmWriter longest(std::string(64, 'r'));
  std::string why;
  ASSERT_TRUE(longest.open(why)) << why;
  EXPECT_TRUE(longest.write(batchOf(1, 2)).committed);
}

// A failed open does not spoil the writer: each write tries the database again, so the alarms go
// in once the file has returned.
TEST(AlarmWriterSqlite, ADatabaseMissingAtOpenIsUsedOnceItIsBack) {
  fmtest::InstallRoot root;
  fmtest::TestDatabase db(fmtest::DbBackend::SQLite, root);
  db.execFile("db/alarm_schema.sql");
  const std::string file = root.root() + "var/db/fm.sqlite";
  // Renaming keeps the schema for later. The errors below also show that no new, empty database is
  // created in place of the missing file.
  ASSERT_EQ(std::rename(file.c_str(), (file + ".away").c_str()), 0);
  AlarmWriter writer("rx-a");
  std::string why;
  EXPECT_FALSE(writer.open(why));
  EXPECT_EQ(why, "cannot open the alarm database: unable to open database file: " + file);
  const AlarmWriter::Outcome down = writer.write(batchOf(1, 3));
  EXPECT_FALSE(down.committed);
  EXPECT_EQ(down.error, "unable to open database file: " + file);
  ASSERT_EQ(std::rename((file + ".away").c_str(), file.c_str()), 0);
  const AlarmWriter::Outcome back = writer.write(batchOf(1, 3));
  ASSERT_TRUE(back.committed) << back.error;
  EXPECT_EQ(back.inserted, 3u);
}

// Parameterized tests run only for the suites instantiated here. RefusedRows needs its own line
// although it derives from AlarmWriterTest, and it does not repeat the tests of its base.
INSTANTIATE_TEST_SUITE_P(Backends, AlarmWriterTest, fmtest::kAllBackends, fmtest::BackendName());
INSTANTIATE_TEST_SUITE_P(Backends, RefusedRows, fmtest::kAllBackends, fmtest::BackendName());

// fmdb-init on a database whose tbl_alarm has the shape from before alarms carried an identity.
class AlarmTableUpgrade : public AlarmWriterTest {
protected:
  // The base then loads no schema, so the test can create the old form of the table itself.
  bool upgradeTest() const override { return true; }
  // The script's output goes to a log in the install root and is shown if the script fails. The
  // ASSERT leaves only this function, so the calling test continues.
  void runInit() {
    const std::string log = m_root.root() + "init.log";
    const std::string cmd = fmtest::sourceDir() + "/scripts/fmdb-init --root " + m_root.root() + " > " + log + " 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << fmtest::readFile(log);
  }
};

TEST_P(AlarmTableUpgrade, KeepsTheRowsAndLetsTheDatabaseAssignAlarmSeqPastThem) {
  m_db->exec("create table tbl_alarm (AlarmSeq bigint not null primary key, DevID bigint not null, "
             "DevType bigint not null, AlarmID bigint not null, AlarmName varchar(256) not null default '', "
             "AlarmLevel integer not null, Category integer not null, AlarmType integer not null, "
             "NEFDN varchar(1024) not null, FDN varchar(1024) not null, OccurUtc bigint not null, "
             "OccurNeTime bigint not null, OccurDst bigint not null, FieldText varchar(1024) not null default '', "
             "ExtendInfo varchar(1024) not null default '', SourceIP varchar(64) not null default '')");
  // The numbers have gaps on purpose: the database must continue after the highest value, 12, and
  // not after the number of rows.
  for (int seq : {5, 9, 12}) {
    m_db->exec("insert into tbl_alarm values (" + std::to_string(seq) + ", " + std::to_string(seq * 10) +
               ", 7, 3001, 'old', 1, 2, 3, 'NE=1', 'NE=1,P=" + std::to_string(seq) +
               "', 1600000000, 1600000001, 0, 'f', 'e', '192.0.2.1')");
  }
  runInit();
  runInit();  // a second run changes nothing

  AlarmWriter writer("rx-a");
  std::string why;
  ASSERT_TRUE(writer.open(why)) << why;
  ASSERT_TRUE(writer.write(batchOf(1, 2)).committed);
  // The trap record tables come with the upgrade, TrapSeq assigned by the database.
  std::vector<JournaledAlarm> record(1);
  // 1 and 2 belong to the two alarms just written, so 3 is the next sequence of the same journal.
  // With isTrap set, the record goes to tbl_trap instead of tbl_alarm.
  record[0].seq = 3;
  record[0].isTrap = true;
  record[0].trap.sourceIp = "192.0.2.1";
  record[0].trap.trapOid = "1.3.6.1.6.3.1.1.5.1";
  const AlarmWriter::Outcome kept = writer.write(record);
  ASSERT_TRUE(kept.committed) << kept.error;
  EXPECT_EQ(kept.inserted, 1u);
  EXPECT_EQ(count(table("tbl_trap") + " where TrapSeq > 0 and JournalSeq = 3"), 1);
  const AlarmWriter::Outcome replay = writer.write(batchOf(1, 2));
  ASSERT_TRUE(replay.committed) << replay.error;
  // Duplicates are recognized on the upgraded table too, so the upgrade has to add the identity
  // and not just its columns.
  EXPECT_EQ(replay.duplicates, 2u);

  auto conn = m_db->connect();
  SACommand cmd(conn.get(), "select AlarmSeq, DevID, FDN, ExtendInfo, ReceiverID, JournalSeq from " + table("tbl_alarm") +
                                " order by AlarmSeq");
  cmd.Execute();
  for (int seq : {5, 9, 12}) {
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_EQ(cmd.Field("AlarmSeq").asLong(), seq);
    EXPECT_EQ(cmd.Field("DevID").asLong(), seq * 10);
    EXPECT_EQ(cmd.Field("FDN").asString(), "NE=1,P=" + std::to_string(seq));
    EXPECT_EQ(cmd.Field("ExtendInfo").asString(), "e");
    // Rows from before the upgrade have no identity. They stay null, and several null pairs do not
    // conflict under a unique rule in either database.
    EXPECT_TRUE(cmd.Field("ReceiverID").isNull());
    EXPECT_TRUE(cmd.Field("JournalSeq").isNull());
  }
  // The first new AlarmSeq has to be greater than the highest old one.
  long last = 12;
  for (int j = 1; j <= 2; ++j) {
    ASSERT_TRUE(cmd.FetchNext());
    EXPECT_GT(cmd.Field("AlarmSeq").asLong(), last);
    last = cmd.Field("AlarmSeq").asLong();
    EXPECT_EQ(cmd.Field("ReceiverID").asString(), "rx-a");
    EXPECT_EQ(cmd.Field("JournalSeq").asLong(), j);
  }
  EXPECT_FALSE(cmd.FetchNext());
}

INSTANTIATE_TEST_SUITE_P(Backends, AlarmTableUpgrade, fmtest::kAllBackends, fmtest::BackendName());

// Pins the exact form: each field is written as its byte count, a colon, its bytes and a comma,
// and the whole is then turned into lowercase hex. The count makes every field readable whatever
// bytes it holds.
TEST(DeadLetterHex, EveryFieldLengthPrefixedInColumnOrder) {
  StoredAlarm a;
  a.devId = 1;
  a.devType = 22;
  a.alarmId = 3;
  a.alarmName = "n";
  a.level = -1;
  a.category = 0;
  a.alarmType = 5;
  a.neFdn = "";
  // An invalid byte and a comma, so the data contains the separator itself. It is written as 2, a
  // colon, both bytes and then the closing comma.
  a.fdn = std::string("\xff,", 2);
  a.occurUtc = 10;
  a.occurNeTime = 0;
  a.occurDst = 0;
  a.fieldText = "";
  a.extendInfo = std::string("\0", 1);
  a.sourceIp = "ip";
  // Numbers are written as decimal text with the sign counted, so -1 has length 2, and an empty
  // text becomes 0:, without any bytes.
  std::string raw = "1:1,2:22,1:3,1:n,2:-1,1:0,1:5,0:,2:\xff,,2:10,1:0,1:0,0:,";
  // Added separately with a length of 4, since a plain literal would end at the NUL and lose the
  // comma.
  raw += std::string("1:\0,", 4);
  raw += "2:ip,";
  std::string hex;
  // unsigned char matters here: a signed 0xff would be negative and index before the digit table.
  // The raw text "1:1," becomes 313a312c.
  for (unsigned char c : raw) {
    static const char d[] = "0123456789abcdef";
    hex += d[c >> 4];
    hex += d[c & 15];
  }
  EXPECT_EQ(fmrecv::deadLetterHex(a), hex);
}

}  // namespace
