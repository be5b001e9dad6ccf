// The journal's format (journal_format.h) against a journal the receiver of commit 63d10a9 wrote
// (tests/fixtures/journal/journal-63d10a9.sql, made by write_journal.cpp beside it): today's
// reader takes every entry back with every field, today's writer writes the same bytes, and
// the sequences and the bound go on where the old journal left them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_fixture_values.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::Journal;
using fmrecv::JournaledAlarm;

// Every member, named one by one (not through the field table under test).
void expectSame(const fmrecv::StoredAlarm& got, const fmrecv::StoredAlarm& want) {
  EXPECT_EQ(got.devId, want.devId);
  EXPECT_EQ(got.devType, want.devType);
  EXPECT_EQ(got.alarmId, want.alarmId);
  EXPECT_EQ(got.alarmName, want.alarmName);
  EXPECT_EQ(got.level, want.level);
  EXPECT_EQ(got.category, want.category);
  EXPECT_EQ(got.alarmType, want.alarmType);
  EXPECT_EQ(got.neFdn, want.neFdn);
  EXPECT_EQ(got.fdn, want.fdn);
  EXPECT_EQ(got.occurUtc, want.occurUtc);
  EXPECT_EQ(got.occurNeTime, want.occurNeTime);
  EXPECT_EQ(got.occurDst, want.occurDst);
  EXPECT_EQ(got.fieldText, want.fieldText);
  EXPECT_EQ(got.extendInfo, want.extendInfo);
  EXPECT_EQ(got.sourceIp, want.sourceIp);
}

void expectSame(const fmrecv::TrapRecord& got, const fmrecv::TrapRecord& want) {
  EXPECT_EQ(got.receivedMs, want.receivedMs);
  EXPECT_EQ(got.sourceIp, want.sourceIp);
  EXPECT_EQ(got.sourcePort, want.sourcePort);
  EXPECT_EQ(got.listener, want.listener);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.inform, want.inform);
  EXPECT_EQ(got.principal, want.principal);
  EXPECT_EQ(got.trapOid, want.trapOid);
  EXPECT_EQ(got.agentAddress, want.agentAddress);
  EXPECT_EQ(got.uptime, want.uptime);
  EXPECT_EQ(got.devId, want.devId);
  EXPECT_EQ(got.devType, want.devType);
  EXPECT_EQ(got.reason, want.reason);
  EXPECT_EQ(got.detail, want.detail);
  EXPECT_EQ(got.alarmCount, want.alarmCount);
  EXPECT_EQ(got.varbinds, want.varbinds);
}

// The fixture's entries in sequence order: 1 alarm 0, 2 trap 0, 3 alarm 1 (with an inform's
// key), 4 trap 1, 5 alarm 2; entry 1 delivered.
struct Expected {
  bool trap;
  int index;
};
const Expected kEntries[] = {{false, 0}, {true, 0}, {false, 1}, {true, 1}, {false, 2}};

class OldJournal : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string dump = fmtest::readFile(FM_SOURCE_DIR "/tests/fixtures/journal/journal-63d10a9.sql");
    ASSERT_FALSE(dump.empty());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("journal.sqlite").c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, ("pragma journal_mode=WAL;" + dump).c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << (error != nullptr ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
  }

  // The records blob of the chunk row that begins at `firstSeq`.
  std::string chunk(int firstSeq) const {
    sqlite3* db = nullptr;
    sqlite3_open(dir.file("journal.sqlite").c_str(), &db);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "select records from chunk where first_seq = ?", -1, &s, nullptr);
    sqlite3_bind_int(s, 1, firstSeq);
    std::string out;
    if (sqlite3_step(s) == SQLITE_ROW) {
      out.assign(static_cast<const char*>(sqlite3_column_blob(s, 0)), static_cast<std::size_t>(sqlite3_column_bytes(s, 0)));
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  fmtest::TempDir dir;
};

TEST_F(OldJournal, EveryEntryReadBackWithEveryField) {
  Journal j;
  std::string why;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
  EXPECT_EQ(j.entriesAtOpen(), 4u);
  EXPECT_EQ(j.trapEntriesAtOpen(), 2u);
  std::vector<JournaledAlarm> got;
  ASSERT_TRUE(j.read(0, 100, got));
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Expected& e = kEntries[i + 1];
    SCOPED_TRACE("sequence " + std::to_string(i + 2));
    EXPECT_EQ(got[i].seq, i + 2);
    ASSERT_EQ(got[i].isTrap, e.trap);
    if (e.trap) {
      expectSame(got[i].trap, fixture::trapRecord(e.index));
    } else {
      expectSame(got[i].alarm, fixture::alarm(e.index));
    }
  }
  // The bound counts what the old journal held as it counted it.
  std::uint64_t held = 0;
  for (const JournaledAlarm& entry : got) held += fmrecv::journalBytes(entry);
  EXPECT_EQ(j.bytesHeld(), held);
  // New entries follow the old ones.
  ASSERT_EQ(j.append(fixture::alarm(1)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(5s));
  ASSERT_TRUE(j.read(5, 10, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 6u);
  expectSame(got[0].alarm, fixture::alarm(1));
}

TEST_F(OldJournal, TodaysEncoderWritesTheSameBytes) {
  fmrecv::JournalBatch first;
  first.add(fixture::alarm(0));
  first.add(fixture::trapRecord(0));
  first.add(fixture::alarm(1));
  EXPECT_EQ(first.records, chunk(1));
  EXPECT_EQ(first.count, 3u);
  EXPECT_EQ(first.trapCount, 1u);
  fmrecv::JournalBatch second;
  second.add(fixture::trapRecord(1));
  second.add(fixture::alarm(2));
  EXPECT_EQ(second.records, chunk(4));
}

// A record that does not end where its texts do, or is cut, is refused, never read past.
TEST(JournalRecord, MalformedRecordsRefused) {
  std::string entry;
  fmrecv::encodeEntry(fixture::trapRecord(1), entry);
  const std::string record = entry.substr(4);
  JournaledAlarm j;
  ASSERT_TRUE(fmrecv::decodeEntry(reinterpret_cast<const unsigned char*>(record.data()), record.size(), j));
  EXPECT_TRUE(j.isTrap);
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{80}, record.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(fmrecv::decodeEntry(reinterpret_cast<const unsigned char*>(record.data()), cut, j));
  }
  const std::string longer = record + "x";
  EXPECT_FALSE(fmrecv::decodeEntry(reinterpret_cast<const unsigned char*>(longer.data()), longer.size(), j));
  // A reason number that names none reads as no_alarm, as the old reader had it.
  std::string odd = record;
  odd[8 + 7 * 8] = 9;
  ASSERT_TRUE(fmrecv::decodeEntry(reinterpret_cast<const unsigned char*>(odd.data()), odd.size(), j));
  EXPECT_EQ(j.trap.reason, fmrecv::TrapReason::NoAlarm);
}

}  // namespace
