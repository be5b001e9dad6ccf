// Trap records: the trap OID of every version, varbinds as text, and a record's way through the
// journal (with alarms beside it, across a restart).
#include "trap_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "journal.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using fmrecv::Trap;
using fmrecv::TrapRecord;
using fmrecv::Varbind;

// Callers fill number or text as the type needs and leave the other at 0 or empty. Text is a
// std::string, so bytes after a NUL survive when the caller gives the length.
Varbind varbind(const std::string& oid, Varbind::Type type, long long number, const std::string& text = "") {
  Varbind v;
  v.oid = oid;
  v.type = type;
  v.number = number;
  v.text = text;
  return v;
}

TEST(TrapOidOf, EveryVersionInTheFormOfSnmpV2) {
  const struct {
    const char* name;
    int version;
    const char* oid;
    long generic, specific;
    const char* expected;
  } kCases[] = {
      {"v2c", 2, "1.3.6.1.4.1.99999.0.1", -1, -1, "1.3.6.1.4.1.99999.0.1"},
      {"v3", 3, "1.3.6.1.6.3.1.1.5.3", -1, -1, "1.3.6.1.6.3.1.1.5.3"},
      {"v1 enterprise-specific", 1, "1.3.6.1.4.1.99999", 6, 17, "1.3.6.1.4.1.99999.0.17"},
      {"v1 coldStart", 1, "1.3.6.1.4.1.99999", 0, 0, "1.3.6.1.6.3.1.1.5.1"},
      {"v1 linkDown", 1, "1.3.6.1.4.1.8072", 2, 0, "1.3.6.1.6.3.1.1.5.3"},
      {"v1 egpNeighborLoss", 1, "1.3.6.1.4.1.8072", 5, 0, "1.3.6.1.6.3.1.1.5.6"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Trap t;
    t.version = c.version;
    t.trapOid = c.oid;
    t.generic = c.generic;
    t.specific = c.specific;
    // Starts non-empty to show that trapOidOf replaces the text instead of appending to it.
    std::string out = "left over";
    fmrecv::trapOidOf(t, out);
    EXPECT_EQ(out, c.expected);
  }
}

// An octet string is quoted, with quotes, backslashes and line ends escaped, only when it is
// readable UTF-8. One bad sequence turns the whole value into hex: "ok" followed by the cut
// sequence E2 82 becomes 6F 6B E2 82, letters included. Counter64 reads the signed number as
// unsigned, so -1 prints as 2^64 - 1.
TEST(AppendVarbindsText, EachTypeAsNetSnmpPrintsIt) {
  const struct {
    const char* name;
    Varbind bind;
    const char* expected;
  } kCases[] = {
      {"integer", varbind("1.3.6.1.4.1.1.1", Varbind::Integer, -42), "1.3.6.1.4.1.1.1 = INTEGER: -42"},
      {"unsigned", varbind("1.3.6.1.4.1.1.2", Varbind::Unsigned, 4294967295LL), "1.3.6.1.4.1.1.2 = Unsigned32: 4294967295"},
      {"counter64", varbind("1.3.6.1.4.1.1.3", Varbind::Counter64, -1), "1.3.6.1.4.1.1.3 = Counter64: 18446744073709551615"},
      {"timeticks", varbind("1.3.6.1.2.1.1.3.0", Varbind::TimeTicks, 123456), "1.3.6.1.2.1.1.3.0 = Timeticks: 123456"},
      {"text", varbind("1.3.6.1.4.1.1.4", Varbind::OctetString, 0, "NE=7/Board=1"),
       "1.3.6.1.4.1.1.4 = STRING: \"NE=7/Board=1\""},
      {"quotes, backslash, line end, UTF-8", varbind("1.3.6.1.4.1.1.5", Varbind::OctetString, 0, "a \"b\" \\ c\n\xc3\xa4"),
       "1.3.6.1.4.1.1.5 = STRING: \"a \\\"b\\\" \\\\ c\\n\xc3\xa4\""},
      {"bytes that are no text", varbind("1.3.6.1.4.1.1.6", Varbind::OctetString, 0, std::string("\x00\x01\xff", 3)),
       "1.3.6.1.4.1.1.6 = Hex-STRING: 00 01 FF"},
      {"overlong UTF-8", varbind("1.3.6.1.4.1.1.6", Varbind::OctetString, 0, "\xc0\xaf"),
       "1.3.6.1.4.1.1.6 = Hex-STRING: C0 AF"},
      {"cut UTF-8", varbind("1.3.6.1.4.1.1.6", Varbind::OctetString, 0, "ok\xe2\x82"),
       "1.3.6.1.4.1.1.6 = Hex-STRING: 6F 6B E2 82"},
      {"empty text", varbind("1.3.6.1.4.1.1.7", Varbind::OctetString, 0, ""), "1.3.6.1.4.1.1.7 = STRING: \"\""},
      {"oid", varbind("1.3.6.1.4.1.1.8", Varbind::Oid, 0, "1.3.6.1.6.3.1.1.5.3"),
       "1.3.6.1.4.1.1.8 = OID: 1.3.6.1.6.3.1.1.5.3"},
      {"address", varbind("1.3.6.1.4.1.1.9", Varbind::IpAddress, 0, "192.0.2.1"),
       "1.3.6.1.4.1.1.9 = IpAddress: 192.0.2.1"},
      {"null", varbind("1.3.6.1.4.1.1.10", Varbind::Null, 0), "1.3.6.1.4.1.1.10 = NULL"},
      {"other", varbind("1.3.6.1.4.1.1.11", Varbind::Other, 0), "1.3.6.1.4.1.1.11 = Other"},
  };
  // Gathers the bindings of every case into one trap, to check the joined text after the single
  // ones.
  Trap all;
  std::string expectedAll;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Trap t;
    t.varbinds.push_back(c.bind);
    std::string out;
    fmrecv::appendVarbindsText(t, out);
    EXPECT_EQ(out, c.expected);
    all.varbinds.push_back(c.bind);
    // The line end goes between bindings only, so there is none before the first or after the
    // last.
    expectedAll += (expectedAll.empty() ? "" : "\n") + std::string(c.expected);
  }
  std::string out;
  fmrecv::appendVarbindsText(all, out);
  EXPECT_EQ(out, expectedAll) << "one line each, in order";
}

TEST(TrapReasonName, BothWays) {
  // The reasons run from 1 to kTrapReasons without a gap, so each number in the range must have a
  // name that leads back to it.
  for (int i = 1; i <= fmrecv::kTrapReasons; ++i) {
    const auto r = static_cast<fmrecv::TrapReason>(i);
    // Preset so that a lookup which returns true without writing its result shows up for every
    // reason other than NoAlarm.
    fmrecv::TrapReason back = fmrecv::TrapReason::NoAlarm;
    ASSERT_TRUE(fmrecv::trapReasonFromName(fmrecv::trapReasonName(r), back)) << i;
    EXPECT_EQ(back, r);
  }
  fmrecv::TrapReason r;
  // A text that names no reason must be refused; only the return value counts here, so r is left
  // unset.
  EXPECT_FALSE(fmrecv::trapReasonFromName("alarm", r));
  EXPECT_STREQ(fmrecv::trapReasonName(fmrecv::TrapReason::RecordRefused), "record_refused");
}

// A record goes through the journal beside alarms, every field as it was, and counts as a trap
// record again after a restart.
TEST(TrapRecordJournal, KeptBesideAlarmsExactlyAcrossAReopen) {
  // The values sit at edges where a narrower or signed field would lose them: port 65535 fills 16
  // bits, uptime 4294967295 fills 32, device id 4000000000 is above the signed 32-bit maximum, and
  // the time in milliseconds needs more than 32 bits.
  TrapRecord r;
  r.receivedMs = 1767225600123;
  r.sourceIp = "2001:db8::42";
  r.sourcePort = 65535;
  r.listener = "udp6:[::]:162";
  r.version = 3;
  r.inform = true;
  r.principal = "user alarmuser";
  r.trapOid = "1.3.6.1.6.3.1.1.5.3";
  r.agentAddress = "";
  r.uptime = 4294967295LL;
  r.devId = 4000000000u;
  r.devType = 14;
  r.reason = fmrecv::TrapReason::RecordRefused;
  // The explicit length of 14 keeps the NUL and the four characters after it; without it the
  // string would end after "alarm 7: ", at 9.
  r.detail = std::string("alarm 7: \0 NUL", 14);
  r.alarmCount = 3;
  r.varbinds = "1.3.6.1.4.1.1.1 = INTEGER: 1";
  fmtest::TempDir dir;
  std::string why;
  {
    // This journal lives in a scope of its own, so it is destroyed before the same directory is
    // opened again, as in a restart.
    fmrecv::Journal j;
    ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
    fmrecv::JournalBatch batch;
    batch.add(fmtest::journalAlarm(1));
    batch.add(r);
    batch.add(fmtest::journalAlarm(2));
    // The batch counts trap records apart from alarms: three entries were added, one of them a
    // trap.
    EXPECT_EQ(batch.trapCount, 1u);
    const fmrecv::AppendTally t = j.append(batch);
    // accepted covers both kinds, so the trap is counted here and again in trapsAccepted.
    EXPECT_EQ(t.accepted, 3u);
    EXPECT_EQ(t.trapsAccepted, 1u);
    // Must succeed before the scope ends, because the checks after the reopen rely on all three
    // entries being on disk.
    ASSERT_TRUE(j.makeDurable(2s));
  }
  fmrecv::Journal j;
  ASSERT_TRUE(j.open(dir.path(), 1 << 20, 1, why)) << why;
  // Both counts are checked before any read, so they come from what open found in the directory.
  EXPECT_EQ(j.entriesAtOpen(), 3u);
  EXPECT_EQ(j.trapEntriesAtOpen(), 1u);
  std::vector<fmrecv::JournaledAlarm> got;
  ASSERT_TRUE(j.read(0, 10, got));
  // An ASSERT, since the indexing below needs all three entries to be there.
  ASSERT_EQ(got.size(), 3u);
  // The alarms come back at 0 and 2 with the trap between them, the order in which they were
  // added.
  EXPECT_FALSE(got[0].isTrap);
  EXPECT_EQ(got[0].alarm.alarmId, 1u);
  EXPECT_FALSE(got[2].isTrap);
  ASSERT_TRUE(got[1].isTrap);
  // Compared field by field, so a failure names the field that changed on its way through the
  // journal.
  const TrapRecord& back = got[1].trap;
  EXPECT_EQ(back.receivedMs, r.receivedMs);
  EXPECT_EQ(back.sourceIp, r.sourceIp);
  EXPECT_EQ(back.sourcePort, r.sourcePort);
  EXPECT_EQ(back.listener, r.listener);
  EXPECT_EQ(back.version, 3);
  EXPECT_TRUE(back.inform);
  EXPECT_EQ(back.principal, r.principal);
  EXPECT_EQ(back.trapOid, r.trapOid);
  EXPECT_EQ(back.agentAddress, "");
  EXPECT_EQ(back.uptime, r.uptime);
  EXPECT_EQ(back.devId, r.devId);
  EXPECT_EQ(back.devType, 14u);
  EXPECT_EQ(back.reason, fmrecv::TrapReason::RecordRefused);
  // std::string equality compares lengths and all bytes, so text cut at the NUL would fail here.
  EXPECT_EQ(back.detail, r.detail);
  EXPECT_EQ(back.alarmCount, 3u);
  EXPECT_EQ(back.varbinds, r.varbinds);
  // The size worked out for the entry read back must equal that of the record before it was
  // written.
  EXPECT_EQ(fmrecv::journalBytes(got[1]), fmrecv::journalBytes(r));
}

}  // namespace
