// The receiver's journal and delivery: what is appended survives restarts until delivered, in
// order and once; the bound and a failing disk refuse alarms visibly; delivery retries a
// database that fails, stops on time when it hangs, and its counters always add up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "alarm_delivery.h"
#include "journal.h"
#include "journal_alarms.h"
#include "receiver_identity.h"
#include "settings.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::AlarmCounts;
using fmrecv::AlarmDelivery;
using fmrecv::Journal;
using fmrecv::JournaledAlarm;
using fmrecv::StoredAlarm;

StoredAlarm alarm(unsigned int id, std::size_t extendBytes = 0) { return fmtest::journalAlarm(id, extendBytes); }

// Compares the contents field by field, fifteen of them; the journal sequence is no part of a
// StoredAlarm, so the tests check it separately.
bool same(const StoredAlarm& a, const StoredAlarm& b) {
  return a.devId == b.devId && a.devType == b.devType && a.alarmId == b.alarmId && a.alarmName == b.alarmName &&
         a.level == b.level && a.category == b.category && a.alarmType == b.alarmType && a.neFdn == b.neFdn &&
         a.fdn == b.fdn && a.occurUtc == b.occurUtc && a.occurNeTime == b.occurNeTime && a.occurDst == b.occurDst &&
         a.fieldText == b.fieldText && a.extendInfo == b.extendInfo && a.sourceIp == b.sourceIp;
}

// Reads from the start, since the first argument of read() is the sequence to begin after and
// sequences begin at 1. The EXPECT is not fatal, so on a failed read the caller still gets
// whatever is in the vector and its own size check fails too.
std::vector<JournaledAlarm> readAll(Journal& j) {
  std::vector<JournaledAlarm> out;
  EXPECT_TRUE(j.read(0, 1000000, out));
  return out;
}

TEST(Journal, KeepsEntriesExactlyAcrossReopenUntilReleased) {
  fmtest::TempDir dir;
  const std::string spool = dir.file("var/spool/fm_trapreceiver");  // made on open
  StoredAlarm odd = alarm(3);
  // The lengths are given because a string built from a plain literal would stop at the NUL. 7
  // bytes before it and 5 from it on make the 12 bytes checked after the reopen.
  odd.fdn = std::string("NE=7/\xff\xfe", 7) + std::string("\0tail", 5);  // not UTF-8, with a NUL
  // 0xC3 begins a two-byte UTF-8 character and 0x28 cannot be its second byte, so a text column
  // that insists on UTF-8 would not do for this field.
  odd.extendInfo = "\xc3\x28";
  std::string why;
  {
    // The scope matters: the journal is destroyed at its end, so the next block opens the files
    // afresh, as a restart would.
    Journal j;
    ASSERT_TRUE(j.open(spool, 1 << 20, 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 0u);
    EXPECT_EQ(j.append(alarm(1)), Journal::Append::Accepted);
    EXPECT_EQ(j.append(alarm(2)), Journal::Append::Accepted);
    EXPECT_EQ(j.append(odd), Journal::Append::Accepted);
    // Appended entries are committed in groups, so the test waits for the commit before it reads
    // them back.
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].seq, i + 1);
    EXPECT_TRUE(same(got[0].alarm, alarm(1)));
    EXPECT_TRUE(same(got[2].alarm, odd));
    // A release names the last sequence delivered, itself included, and the bytes that frees. 1
    // and 2 go, and the count held falls to the size of entry 3 alone.
    j.release(2, fmrecv::journalBytes(alarm(1)) + fmrecv::journalBytes(alarm(2)));
    EXPECT_EQ(j.bytesHeld(), fmrecv::journalBytes(odd));
  }
  {
    Journal j;
    ASSERT_TRUE(j.open(spool, 1 << 20, 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 1u);
    // Nobody hands the byte count over at a start: open() has to work it out from what is stored,
    // leaving out the two released entries.
    EXPECT_EQ(j.bytesHeld(), fmrecv::journalBytes(odd));
    auto got = readAll(j);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 3u);
    EXPECT_TRUE(same(got[0].alarm, odd));
    EXPECT_EQ(got[0].alarm.fdn.size(), 12u);
    j.release(3, fmrecv::journalBytes(odd));
    ASSERT_EQ(j.append(alarm(4)), Journal::Append::Accepted);
    ASSERT_TRUE(j.makeDurable(2s));
    got.clear();
    // The sequence given is itself left out: a read after 3 begins at 4.
    ASSERT_TRUE(j.read(3, 10, got));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 4u);
    // No append or makeDurable() follows, yet the next start expects an empty journal, so closing
    // has to write this release out.
    j.release(4, fmrecv::journalBytes(alarm(4)));
  }
  {
    // Empty now, yet the sequence goes on: an identity is never given twice.
    Journal j;
    // With no entry left to count on from, the next sequence must have been stored by itself;
    // taking the highest entry plus one would begin again at 1.
    ASSERT_TRUE(j.open(spool, 1 << 20, 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 0u);
    EXPECT_TRUE(readAll(j).empty());
    ASSERT_EQ(j.append(alarm(5)), Journal::Append::Accepted);
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq, 5u);
  }
}

// Entries appended together share a journal row; a row delivered in part keeps only the rest
// across a restart, and a batch near the bound is taken entry by entry.
TEST(Journal, BatchAppendedTogetherIsDeliveredInPartAcrossReopen) {
  fmtest::TempDir dir;
  std::string why;
  // One size stands for alarms 1 to 8 in the sums below, which holds only as long as the test
  // alarms with these ids take the same number of bytes.
  std::uint64_t each = fmrecv::journalBytes(alarm(1));
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 10, why)) << why;
    fmrecv::JournalBatch batch;
    for (unsigned int id = 1; id <= 5; ++id) batch.add(alarm(id));
    const fmrecv::AppendTally t = j.append(batch);
    EXPECT_EQ(t.accepted, 5u);
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(got[i].seq, i + 1);
      EXPECT_TRUE(same(got[i].alarm, alarm(static_cast<unsigned int>(i + 1))));
    }
    std::vector<JournaledAlarm> part;
    // After 1 and at most 2 entries gives 2 and 3, both from the middle of the row that holds 1 to
    // 5.
    ASSERT_TRUE(j.read(1, 2, part));  // a read may end inside a row
    ASSERT_EQ(part.size(), 2u);
    EXPECT_EQ(part[0].seq, 2u);
    EXPECT_EQ(part[1].seq, 3u);
    // This ends inside the row of 1 to 5: the row has to stay for 4 and 5, while 1 to 3 must not
    // come back at the next start.
    j.release(3, 3 * each);
    ASSERT_EQ(j.append(alarm(6)), Journal::Append::Accepted);  // commits the release too
    ASSERT_TRUE(j.makeDurable(2s));
  }
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 3u);
    // 4, 5 and 6 count. The released part of the shared row takes no room, although its row is
    // still there.
    EXPECT_EQ(j.bytesHeld(), 3 * each);
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].alarm.alarmId, i + 4);
    // Entries of this start follow those of the last one, from wherever a read begins.
    ASSERT_EQ(j.append(alarm(7)), Journal::Append::Accepted);
    ASSERT_EQ(j.append(alarm(8)), Journal::Append::Accepted);
    ASSERT_TRUE(j.makeDurable(2s));
    // Starting points before, inside and past the entries held, 4 to 8. After 0 the read begins at
    // 4, as 1 to 3 are released, and gives five; after 5 it begins at 6 and gives three; after 8
    // it gives none and still succeeds.
    for (std::uint64_t after : {0, 5, 6, 7, 8}) {
      std::vector<JournaledAlarm> part;
      ASSERT_TRUE(j.read(after, 10, part));
      const std::uint64_t from = std::max<std::uint64_t>(after + 1, 4);
      ASSERT_EQ(part.size(), 9 - from) << after;
      for (std::size_t i = 0; i < part.size(); ++i) {
        EXPECT_EQ(part[i].seq, from + i);
        EXPECT_EQ(part[i].alarm.alarmId, from + i);
      }
    }
    // Frees 4 to 8, five entries from both starts, so the block below begins with an empty journal
    // and its whole bound.
    j.release(8, 5 * each);
    ASSERT_TRUE(j.makeDurable(2s));
  }
  {
    // Bound: room for two more entries; the third of the batch is refused, a later small one
    // still taken.
    Journal j;
    // 7 and 8 leave room for exactly one plain alarm. Alarm 90 carries 100 bytes more and does not
    // fit; alarm 9 then fills the bound to the last byte.
    ASSERT_TRUE(j.open(dir.path(), 2 * each + fmrecv::journalBytes(alarm(9, 0)), 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 0u);
    EXPECT_EQ(j.bytesHeld(), 0u);
    fmrecv::JournalBatch batch;
    batch.add(alarm(7));
    batch.add(alarm(8));
    batch.add(alarm(90, 100));
    batch.add(alarm(9));
    const fmrecv::AppendTally t = j.append(batch);
    EXPECT_EQ(t.accepted, 3u);
    EXPECT_EQ(t.full, 1u);
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), 3u);
    // The sequences go on after the 8 released before. The refused alarm 90 takes none, so 7, 8
    // and 9 get 9, 10 and 11 without a gap.
    EXPECT_EQ(got[0].seq, 9u);
    EXPECT_EQ(got[2].seq, 11u);
    EXPECT_EQ(got[2].alarm.alarmId, 9u);
  }
}

// A receive thread refills one batch after each append, which hands it the emptied buffer of an
// earlier batch: every entry is committed once and in order, whether it shares a commit with
// the batches before it or not, in memory and in the file.
TEST(Journal, BatchRefilledAfterEachAppendCommitsEveryEntryOnceInOrder) {
  fmtest::TempDir dir;
  std::string why;
  // Sizes go up and down, so a reused buffer once held more than the next batch puts in.
  auto entriesOf = [](int round) { return 1 + (round * 5) % 9; };
  // Rounds 0 to 8 put in 1, 6, 2, 7, 3, 8, 4, 9 and 5 entries, then the same again, and rounds 0,
  // 4, 8 and so on add 300 bytes to each alarm. Long and short batches thus follow each other in
  // the same buffers.
  auto extendOf = [](int round) { return round % 4 == 0 ? std::size_t{300} : std::size_t{0}; };
  // The id of the next alarm. As nothing is refused here, ids and sequences stay equal, and next -
  // 1 is the number appended: 297 after the 60 rounds.
  unsigned int next = 1;
  {
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 24, 10, why)) << why;
    fmrecv::JournalBatch batch;
    for (int round = 0; round < 60; ++round) {
      const int entries = entriesOf(round);
      for (int k = 0; k < entries; ++k) batch.add(alarm(next++, extendOf(round)));
      const fmrecv::AppendTally t = j.append(batch);
      // An ASSERT rather than an EXPECT, because a single refusal would shift all later sequences
      // against the ids.
      ASSERT_EQ(t.accepted, static_cast<std::size_t>(entries));
      // append() has to hand the batch back empty. Entries left in it would be appended a second
      // time with the next round.
      ASSERT_EQ(batch.count, 0u);
      ASSERT_TRUE(batch.records.empty());
      // Waiting only after rounds 5, 11, 17 and so on lets up to six batches gather for a commit,
      // while the 10 ms interval may still commit some of them earlier.
      if (round % 6 == 5) {
        ASSERT_TRUE(j.makeDurable(2s));  // several batches in one commit between
      }
    }
    ASSERT_TRUE(j.makeDurable(2s));
    const auto got = readAll(j);
    ASSERT_EQ(got.size(), next - 1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].seq, i + 1);
      ASSERT_EQ(got[i].alarm.alarmId, i + 1);
    }
  }
  // Opened after the first journal is gone, so these entries can only come from the file.
  Journal j;
  ASSERT_TRUE(j.open(dir.path(), 1 << 24, 10, why)) << why;
  const auto got = readAll(j);
  ASSERT_EQ(got.size(), next - 1);
  // Walks the rounds again with the same two functions, so each entry is compared with the very
  // alarm that was put in, its length included.
  unsigned int id = 1;
  for (int round = 0; round < 60; ++round) {
    for (int k = 0; k < entriesOf(round); ++k, ++id) {
      ASSERT_EQ(got[id - 1].seq, id);
      ASSERT_TRUE(same(got[id - 1].alarm, alarm(id, extendOf(round)))) << id;
    }
  }
}

// A journal written by the earlier one-row-per-entry version: its entries are taken over, in
// order and with their sequences, and the sequence goes on after them.
TEST(Journal, EntriesOfTheEarlierOneRowPerEntryFormTakenOver) {
  fmtest::TempDir dir;
  // That form's record: nine little-endian 8-byte numbers, six texts after 4-byte lengths.
  auto record = [](const StoredAlarm& a) {
    std::string r;
    // Lowest byte first: 3000 is 0x0BB8, so as a 4-byte length it becomes B8 0B 00 00.
    auto put = [&r](std::uint64_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) r += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // The record carries no field names, so the order of the numbers here, and of the texts below,
    // is the format itself. A negative value keeps its sign, as it is widened to 8 bytes before it
    // is cut into them.
    for (long long v : {static_cast<long long>(a.devId), static_cast<long long>(a.devType),
                        static_cast<long long>(a.alarmId), static_cast<long long>(a.level),
                        static_cast<long long>(a.category), static_cast<long long>(a.alarmType),
                        static_cast<long long>(a.occurUtc), static_cast<long long>(a.occurNeTime),
                        static_cast<long long>(a.occurDst)}) {
      put(static_cast<std::uint64_t>(v), 8);
    }
    for (const std::string* t : {&a.alarmName, &a.neFdn, &a.fdn, &a.fieldText, &a.extendInfo, &a.sourceIp}) {
      put(t->size(), 4);
      r += *t;
    }
    return r;
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dir.file("journal.sqlite").c_str(), &db), SQLITE_OK);
    // Creates the tables of that form by hand, without Journal. next_seq stands one above the
    // highest entry, 12, and the alarm appended after the takeover must get exactly this 13.
    ASSERT_EQ(sqlite3_exec(db,
                           "pragma journal_mode=WAL; create table entry (seq integer primary key, alarm blob not null);"
                           "create table journal_meta (name text primary key, value integer not null);"
                           "insert into journal_meta values ('next_seq', 13);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "insert into entry values (?, ?)", -1, &s, nullptr), SQLITE_OK);
    for (unsigned int seq : {4u, 5u, 6u, 9u, 12u}) {  // delivered ones deleted; a gap left by a refusal
      // One record is much longer than its neighbours, so an entry taken over with the wrong
      // length shows in the comparison.
      const std::string r = record(alarm(seq, seq == 9 ? 3000 : 0));
      sqlite3_bind_int64(s, 1, seq);
      // SQLITE_TRANSIENT makes SQLite take its own copy. The binding outlives the reset below,
      // while r is gone at the end of each round.
      sqlite3_bind_blob(s, 2, r.data(), static_cast<int>(r.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
      sqlite3_reset(s);
    }
    // The statement has to go first: sqlite3_close() refuses to close a connection that still has
    // one.
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  std::string why;
  // The first start takes the old form over, the second reads what that start left behind. Each of
  // them finds five entries, as one is delivered and one appended in between.
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 10, why)) << why;
    EXPECT_EQ(j.entriesAtOpen(), 5u);
    auto got = readAll(j);
    // The gaps at 7, 8, 10 and 11 must stay: an entry keeps the sequence it had and is not
    // numbered anew.
    const std::vector<unsigned int> seqs = start == 0 ? std::vector<unsigned int>{4, 5, 6, 9, 12}
                                                      : std::vector<unsigned int>{5, 6, 9, 12, 13};
    ASSERT_EQ(got.size(), seqs.size());
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      EXPECT_EQ(got[i].seq, seqs[i]);
      EXPECT_TRUE(same(got[i].alarm, alarm(seqs[i], seqs[i] == 9 ? 3000 : 0)));
    }
    if (start == 0) {  // the first entry delivered, one more appended
      j.release(4, fmrecv::journalBytes(alarm(4)));
      ASSERT_EQ(j.append(alarm(13)), Journal::Append::Accepted);
      ASSERT_TRUE(j.makeDurable(2s));
      got.clear();
      ASSERT_TRUE(j.read(12, 10, got));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].seq, 13u);
      // The same release again, with no bytes to free, must change nothing: the second start still
      // finds 5 to 13.
      j.release(4, 0);
    } else {
      j.release(13, 0);
    }
  }
}

TEST(Journal, RefusesWhenFullAndAcceptsAgainAfterRelease) {
  fmtest::TempDir dir;
  const std::uint64_t each = fmrecv::journalBytes(alarm(1));
  Journal j;
  std::string why;
  // The bound is exactly three alarms, and a journal filled to the last byte is still within it.
  ASSERT_TRUE(j.open(dir.path(), 3 * each, 10, why)) << why;
  for (unsigned int id = 1; id <= 3; ++id) EXPECT_EQ(j.append(alarm(id)), Journal::Append::Accepted);
  EXPECT_EQ(j.append(alarm(4)), Journal::Append::Full);
  ASSERT_TRUE(j.makeDurable(2s));
  EXPECT_EQ(readAll(j).size(), 3u);
  // The room is free at once: the append below succeeds without a commit in between. It frees one
  // alarm's worth, so 5 goes in and 6 is refused.
  j.release(1, each);
  EXPECT_EQ(j.append(alarm(5)), Journal::Append::Accepted);
  EXPECT_EQ(j.append(alarm(6)), Journal::Append::Full);
  ASSERT_TRUE(j.makeDurable(2s));
  std::vector<JournaledAlarm> got;
  // After 1 come alarms 2, 3 and 5, with sequences 2, 3 and 4.
  ASSERT_TRUE(j.read(1, 10, got));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].alarm.alarmId, 5u);
  EXPECT_EQ(got[2].seq, 4u);  // a refused alarm takes no sequence
}

// An inform's answer waits in makeDurable(): its commit must not wait out a long sync interval
// (with a minute between group commits, the second one would only come after 60 s).
TEST(Journal, MakeDurableCommitsWithoutWaitingForTheInterval) {
  fmtest::TempDir dir;
  Journal j;
  std::string why;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 60000, why)) << why;
  EXPECT_EQ(j.append(alarm(1)), Journal::Append::Accepted);
  // The 5 s are far below the 60 s interval, so the wait succeeds only if makeDurable() brings the
  // commit about itself.
  ASSERT_TRUE(j.makeDurable(5s));
  EXPECT_EQ(j.append(alarm(2)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(5s));
  const auto got = readAll(j);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].alarm.alarmId, 2u);
}

TEST(Journal, InMemoryHoldsEntriesInOrderUntilReleased) {
  fmtest::TempDir dir;
  Journal j;
  std::string why;
  // The last argument asks for a journal in memory only; the path is still passed, and the end of
  // the test checks that nothing was made there.
  ASSERT_TRUE(j.open(dir.file("unused"), 1 << 20, 1, why, true)) << why;
  for (unsigned int id = 1; id <= 5; ++id) ASSERT_EQ(j.append(alarm(id)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(2s));
  std::vector<JournaledAlarm> got;
  ASSERT_TRUE(j.read(2, 2, got));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].seq, 3u);
  EXPECT_TRUE(same(got[1].alarm, alarm(4)));
  j.release(4, 4 * fmrecv::journalBytes(alarm(1)));
  // got still holds the two entries of the last read. One entry afterwards means that read()
  // replaces what is in the vector and does not add to it.
  ASSERT_TRUE(j.read(0, 10, got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, 5u);
  // Closed before the check, so that a file or directory made only on closing would be seen as
  // well.
  j.close();
  EXPECT_NE(::access(dir.file("unused").c_str(), F_OK), 0) << "no spool directory is made";
}

// The journal's disk refuses writes for a while (the file-size limit stands in for a full
// disk): what was accepted before or during it is written once the disk takes it again,
// everything refused meanwhile is reported as Failing, and nothing accepted is lost.
TEST(Journal, WriteFailureKeepsAcceptedAndRefusesNewUntilWritable) {
  fmtest::TempDir dir;
  Journal j;
  std::string why;
  // The bound is 1 GB, while the loop below offers at most 399 alarms of about 20 kB, some 8 MB.
  // Full therefore cannot come up, and a refusal has to be Failing.
  ASSERT_TRUE(j.open(dir.path(), 1ull << 30, 5, why)) << why;
  ASSERT_EQ(j.append(alarm(0)), Journal::Append::Accepted);
  ASSERT_TRUE(j.makeDurable(2s));
  fmtest::FileSizeLimit limit(1 << 20);
  ASSERT_TRUE(limit.set());
  // Alarm 0 went in before the limit was set; it belongs to the list, as the order and the
  // sequences are checked from the first entry.
  std::vector<unsigned int> accepted{0};
  unsigned int failing = 0;
  // At 20 kB each, some fifty alarms reach the 1 MB limit. Those accepted before a commit has
  // failed count as accepted and must turn up in the end; the loop stops after 20 refusals, or
  // after id 399 at the latest.
  for (unsigned int id = 1; id < 400 && failing < 20; ++id) {
    const Journal::Append r = j.append(alarm(id, 20000));
    if (r == Journal::Append::Accepted) accepted.push_back(id);
    if (r == Journal::Append::Failing) ++failing;
    if (r == Journal::Append::Full) ADD_FAILURE() << "full at " << id;
    // Gives the commits, 5 ms apart, time to run into the limit before the ids are used up.
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(failing, 20u) << "the limit never made a commit fail";
  EXPECT_FALSE(j.makeDurable(200ms));
  limit.lift();
  // While failing, makeDurable() does not wait: it answers again once a retry got through.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!j.makeDurable(100ms) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(j.makeDurable(1s));
  EXPECT_EQ(j.append(alarm(1000)), Journal::Append::Accepted);
  accepted.push_back(1000);
  ASSERT_TRUE(j.makeDurable(2s));
  const auto got = readAll(j);
  ASSERT_EQ(got.size(), accepted.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].alarm.alarmId, accepted[i]);
    // No gap: the alarms refused as Failing took no sequence, just as those refused as Full take
    // none.
    EXPECT_EQ(got[i].seq, i + 1);
  }
}

TEST(ReceiverIdentity, ConfiguredOrGeneratedOnceAndKept) {
  fmtest::TempDir dir;
  struct {
    const char* name;
    const char* configured;
    bool ok;
  } const kCases[] = {
      {"plain", "site-a.rx_1", true},
      {"longest", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"too long", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"blank inside", "site a", false},
      {"quote", "a'b", false},
      {"slash", "a/b", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // A configured id that is not valid gives an empty result with a reason. It is not altered to
    // fit, and no generated id takes its place.
    EXPECT_EQ(fmrecv::receiverIdentity(dir.path(), c.configured, why), c.ok ? c.configured : "");
    EXPECT_EQ(why.empty(), c.ok) << why;
  }
  std::string why;
  // With nothing configured an id of 32 characters is generated and written to the spool
  // directory, which does not exist before this call. The second call must read the same id back
  // from there.
  const std::string first = fmrecv::receiverIdentity(dir.file("spool"), "", why);
  ASSERT_EQ(first.size(), 32u) << why;
  EXPECT_EQ(fmtest::readFile(dir.file("spool/receiver-id")), first + "\n");
  EXPECT_EQ(fmrecv::receiverIdentity(dir.file("spool"), "", why), first);
  fmtest::TempDir other;
  EXPECT_NE(fmrecv::receiverIdentity(other.path(), "", why), first);
  // A damaged id file gives no id at all. A new one made silently would let the same receiver go
  // on under another identity.
  dir.write("bad/receiver-id", "no good\n");
  EXPECT_EQ(fmrecv::receiverIdentity(dir.file("bad"), "", why), "");
  EXPECT_NE(why.find("bad/receiver-id holds no valid receiver id"), std::string::npos) << why;
}

TEST(ReceiverSettings, JournalKeysReadAndCheckedWithTheirKeyNamed) {
  // In the rows with an error the expected values are the defaults: a refused value leaves the
  // setting as it was. The limits are tried one step outside, 10001 against 10000 and 1048575
  // against 1048576, and the largest bound, 1125899906842624, is 2 to the power of 50.
  struct {
    const char* name;
    const char* lines;
    int syncMs;
    std::uint64_t maxBytes;
    const char* journal;
    const char* receiverId;
    const char* error;  // the error after the file name, "" when none
  } const kCases[] = {
      {"defaults", "", 10, 1ull << 30, "on", "", ""},
      {"set", "SPOOL_SYNC_MS=0\nSPOOL_MAX_BYTES=1125899906842624\nRECEIVER_ID=rx1\nJOURNAL=off\n", 0,
       1ull << 50, "off", "rx1", ""},
      {"sync not a number", "SPOOL_SYNC_MS=fast\n", 10, 1ull << 30, "on", "",
       ": SPOOL_SYNC_MS=fast: not a number (expected 0..10000)"},
      {"sync too long", "SPOOL_SYNC_MS=10001\n", 10, 1ull << 30, "on", "",
       ": SPOOL_SYNC_MS=10001: out of range (expected 0..10000)"},
      {"bound too small", "SPOOL_MAX_BYTES=1048575\n", 10, 1ull << 30, "on", "",
       ": SPOOL_MAX_BYTES=1048575: not a byte count in 1048576..1125899906842624"},
      {"bound with a unit", "SPOOL_MAX_BYTES=1G\n", 10, 1ull << 30, "on", "",
       ": SPOOL_MAX_BYTES=1G: not a byte count in 1048576..1125899906842624"},
      {"bound negative", "SPOOL_MAX_BYTES=-1\n", 10, 1ull << 30, "on", "",
       ": SPOOL_MAX_BYTES=-1: not a byte count in 1048576..1125899906842624"},
      {"journal neither", "JOURNAL=maybe\n", 10, 1ull << 30, "on", "", ": JOURNAL=maybe: not one of on|off"},
      {"journal both", "JOURNAL=on|off\n", 10, 1ull << 30, "on", "", ": JOURNAL=on|off: not one of on|off"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    const std::string file = root.write("etc/conf/trapreceiver.cfg", c.lines);
    fmrecv::ReceiverSettings s;
    fmrecv::SettingsReport report;
    fmrecv::loadSettingsFile(file, s, report);
    EXPECT_EQ(s.spoolSyncMs, c.syncMs);
    EXPECT_EQ(s.spoolMaxBytes, c.maxBytes);
    EXPECT_EQ(s.journal, c.journal);
    EXPECT_EQ(s.receiverId, c.receiverId);
    if (c.error[0] == '\0') {
      EXPECT_TRUE(report.errors.empty()) << report.errors.front();
    } else {
      // Exactly one error, beginning with the file's name, so a second message about the same line
      // would fail the test.
      EXPECT_EQ(report.errors, std::vector<std::string>{file + c.error});
    }
    EXPECT_TRUE(report.warnings.empty());
  }
}

// A destination the test steers: it fails, hangs or dead-letters on request and records
// every alarm it commits.
class FakeDestination : public fmrecv::AlarmDestination {
public:
  // Kept apart from the destination because the delivery owns that one through a unique_ptr, while
  // the test has to steer it and read its records, even after the delivery has stopped.
  struct Control {
    std::mutex lock;
    std::condition_variable changed;
    int failNext = 0;          // writes still to fail
    bool hang = false;         // writes wait until interrupted
    // Set by interrupt() and not cleared again, so writes after an interruption fail too.
    bool interrupted = false;
    unsigned int deadAlarmId = 0;  // an alarm id the database refuses on its own
    std::chrono::milliseconds delay{0};
    // When each write began, failed ones included; the back-off is measured from these.
    std::vector<std::chrono::steady_clock::time_point> attempts;
    std::vector<unsigned int> committed;  // alarm ids, in commit order
    // Sequences committed so far, playing the part of a unique key in the database: a batch sent
    // twice shows up as duplicates.
    std::set<std::uint64_t> seqs;
    std::string receiverId;
  };
  explicit FakeDestination(Control& c) : m_c(c) {}
  bool open(std::string&) override { return true; }
  // Takes the requests in a fixed order: hang, fail, delay, then commit. A failing write returns
  // before it records any alarm, so the batch is refused as a whole.
  fmrecv::AlarmWriter::Outcome write(const std::vector<JournaledAlarm>& batch) override {
    std::unique_lock<std::mutex> g(m_c.lock);
    m_c.attempts.push_back(std::chrono::steady_clock::now());
    fmrecv::AlarmWriter::Outcome out;
    // The wait gives the lock up, without which interrupt() could not get in to end it.
    if (m_c.hang) m_c.changed.wait(g, [&] { return m_c.interrupted; });
    if (m_c.interrupted || m_c.failNext > 0) {
      // An interrupted write may come here with failNext at 0, which must not go below it.
      if (m_c.failNext > 0) --m_c.failNext;
      out.error = "server closed the connection";
      return out;
    }
    if (m_c.delay.count() > 0) {
      // Sleeps without the lock, so that interrupt() and the test are not held up for the length
      // of a slow write.
      g.unlock();
      std::this_thread::sleep_for(m_c.delay);
      g.lock();
    }
    for (const JournaledAlarm& j : batch) {
      // Only this alarm is set aside, with its reason, and the rest of the batch is committed. The
      // default of 0 matches no alarm in these tests, whose ids for a delivery begin at 1.
      if (j.alarm.alarmId == m_c.deadAlarmId) {
        out.deadLettered.emplace_back(j.seq, "invalid byte sequence");
        continue;
      }
      if (!m_c.seqs.insert(j.seq).second) {
        ++out.duplicates;
        continue;
      }
      m_c.committed.push_back(j.alarm.alarmId);
      ++out.inserted;
    }
    out.committed = true;
    return out;
  }
  void interrupt() override {
    std::lock_guard<std::mutex> g(m_c.lock);
    // Set under the lock that write() holds while it checks the flag, so the wake-up cannot fall
    // between its check and its wait.
    m_c.interrupted = true;
    m_c.changed.notify_all();
  }

private:
  // Only a reference: the Control has to outlive the delivery, which is why the tests declare it
  // first.
  Control& m_c;
};

// Each destination the factory makes works on the same Control, so attempts and commits add up
// even if the delivery opens a new one after a failure.
fmrecv::DestinationFactory fake(FakeDestination::Control& c) {
  return [&c](const std::string& id) {
    c.receiverId = id;
    return std::unique_ptr<fmrecv::AlarmDestination>(new FakeDestination(c));
  };
}

// Without a receiver id the delivery uses the one generated in the spool directory, so two starts
// on one directory share it.
fmrecv::ReceiverSettings settings(const std::string& receiverId = "") {
  fmrecv::ReceiverSettings s;
  s.receiverId = receiverId;
  s.spoolSyncMs = 5;
  return s;
}

// accepted counts the alarms handed in, refused ones included, so each is in exactly one of the
// five others. With 4000 handed in, 500 refused as full and 1 dead-lettered, stored and waiting
// together must make 3499.
void expectAddsUp(const AlarmCounts& c) {
  EXPECT_EQ(c.accepted, c.stored + c.waiting + c.spoolFull + c.spoolError + c.deadLetter)
      << "accepted " << c.accepted << " stored " << c.stored << " waiting " << c.waiting << " deadletter "
      << c.deadLetter;
}

std::vector<unsigned int> ids(unsigned int first, unsigned int count) {
  std::vector<unsigned int> out;
  for (unsigned int i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

TEST(AlarmDelivery, RetriesWithGrowingBackOffAndLogsTheOutageOnce) {
  fmtest::TempDir dir;
  fmtest::LogCapture log;
  FakeDestination::Control c;
  // Four writes fail and the fifth succeeds, after waits of 100, 200, 400 and 800 ms, 1.5 s in all
  // and well within the 10 s allowed below.
  c.failNext = 4;
  AlarmDelivery store(fake(c));
  std::string why;
  ASSERT_TRUE(store.start(settings("rx-a"), dir.path(), why)) << why;
  EXPECT_EQ(store.receiverId(), "rx-a");
  for (unsigned int id = 1; id <= 50; ++id) store.emit(alarm(id));
  ASSERT_TRUE(store.waitDelivered(10s));
  const AlarmCounts counts = store.counts();
  EXPECT_EQ(counts.accepted, 50u);
  EXPECT_EQ(counts.stored, 50u);
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(store.stop(), 0u);
  {
    std::lock_guard<std::mutex> g(c.lock);
    EXPECT_EQ(c.receiverId, "rx-a");
    EXPECT_EQ(c.committed, ids(1, 50));
    // At least five, not exactly: the 50 alarms may be delivered in more than one batch once the
    // database answers.
    ASSERT_GE(c.attempts.size(), 5u);
    // 100, 200, 400, 800 ms between the failed attempts.
    for (std::size_t i = 1; i < 5; ++i) {
      // For i = 3 the wait expected is 100 << 2 = 400 ms. It may fall 5 ms short for the clock,
      // and run 300 ms over on a loaded machine.
      const auto gap = c.attempts[i] - c.attempts[i - 1];
      EXPECT_GE(gap, std::chrono::milliseconds(100 << (i - 1)) - 5ms) << "attempt " << i;
      EXPECT_LT(gap, std::chrono::milliseconds(100 << (i - 1)) + 300ms) << "attempt " << i;
    }
  }
  std::size_t down = 0, up = 0;
  for (const std::string& t : log.texts(1)) {
    // Adds 1 for each line that matches. Four failed writes must still give one line for the
    // outage and one for its end.
    down += t.find("alarm database unavailable (server closed the connection)") != std::string::npos;
    up += t.find("alarm database available again") != std::string::npos;
  }
  EXPECT_EQ(down, 1u);
  EXPECT_EQ(up, 1u);
}

// A receive worker's batch: its alarms reach the journal together when it closes, counted
// then and not before; another worker's staging and a direct emit meanwhile go in on their own.
TEST(AlarmDelivery, BatchAppendsItsAlarmsTogetherWhenItCloses) {
  fmtest::TempDir dir;
  FakeDestination::Control c;
  AlarmDelivery store(fake(c));
  std::string why;
  ASSERT_TRUE(store.start(settings(), dir.path(), why)) << why;
  AlarmDelivery::Staging mine, other;
  {
    AlarmDelivery::Batch batch(store, mine);
    // Destroyed before the outer one, as it is declared after it.
    AlarmDelivery::Batch inner(store, mine);  // nested: part of the outer one
    for (unsigned int id = 1; id <= 3; ++id) store.stage(mine, alarm(id));
    // Joined at once, so alarm 100 has been handed in before the count below is read: it is the 1,
    // and the three staged alarms are not counted yet.
    std::thread([&] { store.stage(other, alarm(100)); }).join();  // no Batch open on it: at once
    EXPECT_EQ(store.counts().accepted, 1u);
  }
  EXPECT_EQ(store.counts().accepted, 4u);
  ASSERT_TRUE(store.makeDurable());
  ASSERT_TRUE(store.waitDelivered(5s));
  EXPECT_EQ(store.counts().stored, 4u);
  store.stop();
  std::lock_guard<std::mutex> g(c.lock);
  // Delivery follows the order in the journal: 100 went in while the batch was still open, so it
  // comes before 1 to 3, which were staged earlier.
  EXPECT_EQ(c.committed, (std::vector<unsigned int>{100, 1, 2, 3}));
}

TEST(AlarmDelivery, CountersAddUpAtEveryReadWhileDelivering) {
  fmtest::TempDir dir;
  fmtest::LogCapture log;
  FakeDestination::Control c;
  // The slow writes and the two failures, with their waits of 100 and 200 ms, let alarms pile up
  // until the bound of about 1500 refuses some.
  c.delay = 2ms;
  // An early id, handed in long before the journal is full, so it reaches the database and is
  // dead-lettered there instead of being refused at the bound.
  c.deadAlarmId = 5;
  c.failNext = 2;
  AlarmDelivery store(fake(c));
  std::string why;
  fmrecv::ReceiverSettings s = settings();
  s.spoolMaxBytes = 1500 * fmrecv::journalBytes(alarm(1000));  // some are refused at the peak
  ASSERT_TRUE(store.start(s, dir.path(), why)) << why;
  std::atomic<bool> done{false};
  // Reads the counters as fast as it can while alarms are emitted and delivered. The sum holds
  // each time only if counts() gives them as of one moment; read one after another, an alarm
  // moving from waiting to stored could be missed or counted twice.
  std::thread reader([&] {
    while (!done) expectAddsUp(store.counts());
  });
  for (unsigned int id = 1; id <= 4000; ++id) store.emit(alarm(id));
  ASSERT_TRUE(store.waitDelivered(20s));
  done = true;
  reader.join();
  const AlarmCounts counts = store.counts();
  expectAddsUp(counts);
  EXPECT_EQ(counts.accepted, 4000u);
  EXPECT_GT(counts.spoolFull, 0u);
  EXPECT_EQ(counts.spoolError, 0u);
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_EQ(counts.deadLetter, 1u);
  // What is neither refused at the bound nor the one dead letter must be stored.
  EXPECT_EQ(counts.stored, 4000u - counts.spoolFull - 1);
  EXPECT_EQ(counts.deadLetterByReason, (std::map<std::string, std::uint64_t>{{"invalid byte sequence", 1}}));
  store.stop();
  EXPECT_TRUE(log.contains("fm_trapreceiver: 1 alarms dead-lettered: invalid byte sequence"));
  std::lock_guard<std::mutex> g(c.lock);
  EXPECT_EQ(c.committed.size(), counts.stored);
  // Refusals leave gaps in the ids, so only the rising order can be checked.
  EXPECT_TRUE(std::is_sorted(c.committed.begin(), c.committed.end()));
}

TEST(AlarmDelivery, StopWithHungDatabaseKeepsTheRestForTheNextStart) {
  fmtest::TempDir dir;
  FakeDestination::Control hung;
  std::string firstId;
  {
    AlarmDelivery store(fake(hung));
    std::string why;
    ASSERT_TRUE(store.start(settings(), dir.path(), why)) << why;
    firstId = store.receiverId();
    {
      // The delivery is running already, so the flag is changed under the lock that write() takes.
      std::lock_guard<std::mutex> g(hung.lock);
      hung.hang = true;
    }
    for (unsigned int id = 1; id <= 300; ++id) store.emit(alarm(id));
    // Makes sure that all 300 are in the file before the stop; the next start has nothing else to
    // take them from.
    ASSERT_TRUE(store.makeDurable());
    const auto start = std::chrono::steady_clock::now();
    // stop() returns the number of alarms left undelivered. The hung write ends only through
    // interrupt(), so the bound of 5 s also shows that stop() calls it.
    EXPECT_EQ(store.stop(), 300u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    const AlarmCounts counts = store.counts();
    EXPECT_EQ(counts.waiting, 300u);
    EXPECT_EQ(counts.stored, 0u);
  }
  FakeDestination::Control fine;
  AlarmDelivery store(fake(fine));
  std::string why;
  ASSERT_TRUE(store.start(settings(), dir.path(), why)) << why;
  // The identity has to stay the same over the restart, or the database would see the alarms left
  // over as those of another receiver.
  EXPECT_EQ(store.receiverId(), firstId);
  // Alarms found in the journal count as accepted at the start, which keeps the counters adding up
  // once they are stored.
  EXPECT_EQ(store.counts().accepted, 300u);
  store.emit(alarm(301));
  ASSERT_TRUE(store.waitDelivered(10s));
  EXPECT_EQ(store.stop(), 0u);
  std::lock_guard<std::mutex> g(fine.lock);
  EXPECT_EQ(fine.committed, ids(1, 301));
  // The highest sequence: the new alarm follows the 300 of the earlier start, whose numbers were
  // kept.
  EXPECT_EQ(*fine.seqs.rbegin(), 301u);
}

TEST(AlarmDelivery, StopWithDatabaseDownReturnsAtOnceAndWithItFineDeliversFirst) {
  fmtest::TempDir dir;
  FakeDestination::Control c;
  // More failures than the test can use up, so the database stays down throughout this block.
  c.failNext = 1000000;
  {
    AlarmDelivery store(fake(c));
    std::string why;
    ASSERT_TRUE(store.start(settings(), dir.path(), why)) << why;
    for (unsigned int id = 1; id <= 100; ++id) store.emit(alarm(id));
    ASSERT_TRUE(store.makeDurable());
    std::this_thread::sleep_for(300ms);  // the outage has begun
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.stop(), 100u);
    // With the database known to be down, stop() must neither wait for it to come back nor go
    // through further retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  FakeDestination::Control slow;
  slow.delay = 100ms;  // each batch takes a while: the stop waits for all of them
  AlarmDelivery store(fake(slow));
  std::string why;
  ASSERT_TRUE(store.start(settings(), dir.path(), why)) << why;
  for (unsigned int id = 101; id <= 9000; ++id) store.emit(alarm(id));
  // Nothing is left over, although each write takes 100 ms: as long as the database takes batches,
  // stop() delivers what is waiting before it returns.
  EXPECT_EQ(store.stop(), 0u);
  std::lock_guard<std::mutex> g(slow.lock);
  // The 100 left by the first start come first, then the 8900 of this one, in order and without a
  // repeat.
  EXPECT_EQ(slow.committed, ids(1, 9000));
}

}  // namespace
