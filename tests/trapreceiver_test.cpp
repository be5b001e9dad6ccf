// The receiver's trap decoding and trap keys, on datagrams built with net-snmp.
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstring>
#include <functional>
#include <vector>

#include "snmp_packets.h"
#include "trap_decoder.h"

namespace {

// Called with the version, the PDU type, the community and a callback that fills in the PDU; the
// result is the datagram's bytes.
constexpr auto build = &fmtest::buildPacket;

using fmtest::addV2Header;
using fmtest::kEnterprise;
using fmtest::kSysUpTime;
using fmtest::kTrapOid;
// Bound by reference so that an array keeps its type: sizeof kAlarm below is then a length in
// bytes, where plain auto would decay to a pointer.
const auto& kAlarm = fmtest::kSampleAlarm;
const auto& kVar = fmtest::kFdnVar;

TEST(DecodeTrap, V2cTrapAndItsKey) {
  const auto data = build(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "public", [](netsnmp_pdu* pdu) {
    addV2Header(pdu);
    // The two lengths differ in unit: 9 counts the sub-identifiers of the OID, 8 the bytes of the
    // text without its terminating NUL.
    snmp_pdu_add_variable(pdu, kVar, 9, ASN_OCTET_STR, "NE=7/B=1", 8);
  });
  fmrecv::Trap trap;
  std::string why;
  ASSERT_TRUE(fmrecv::decodeTrap(data.data(), data.size(), "10.0.0.1", trap, why)) << why;
  EXPECT_EQ(trap.version, 2);
  EXPECT_EQ(trap.community, "public");
  EXPECT_EQ(trap.sourceIp, "10.0.0.1");
  EXPECT_EQ(trap.trapOid, "1.3.6.1.4.1.99999.0.1");
  EXPECT_EQ(trap.uptime, 4242);
  // A v2c trap has no generic and specific numbers, so an underscore stands in each of their
  // places after the trap OID.
  EXPECT_EQ(trap.key, "1.3.6.1.4.1.99999.0.1-_-_");
  // Only the binding added in the callback is listed; the uptime and trap OID that addV2Header put
  // in show up as fields of the trap instead.
  ASSERT_EQ(trap.varbinds.size(), 1u);
  EXPECT_EQ(trap.varbinds[0].oid, "1.3.6.1.4.1.99999.1.2");
  EXPECT_EQ(trap.varbinds[0].type, fmrecv::Varbind::OctetString);
  EXPECT_EQ(trap.varbinds[0].text, "NE=7/B=1");
  ASSERT_NE(trap.find("1.3.6.1.4.1.99999.1.2"), nullptr);
  EXPECT_EQ(trap.find("1.3.6.1.4.1.99999.1"), &trap.varbinds[0]);  // a prefix at a "." boundary
  // The stored OID ends in 1.2, so 1.20 has to miss although it starts with the same characters.
  EXPECT_EQ(trap.find("1.3.6.1.4.1.99999.1.20"), nullptr);
}

TEST(DecodeTrap, V1TrapKeyHasGenericAndSpecific) {
  const auto data = build(SNMP_VERSION_1, SNMP_MSG_TRAP, "public", [](netsnmp_pdu* pdu) {
    // net-snmp releases the enterprise OID with free() when the PDU is freed, so it needs a heap
    // copy; pointing at the constant array would break that.
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = 7;
    // Generic type 6 means enterprise-specific, which is what gives specific_type its meaning.
    // Together with the enterprise OID they form the key 1.3.6.1.4.1.99999-6-17.
    pdu->trap_type = 6;
    pdu->specific_type = 17;
    // net-snmp takes an ASN_INTEGER value as a long. The negative number shows that the sign
    // survives encoding and decoding.
    long id = -5;
    snmp_pdu_add_variable(pdu, kVar, 9, ASN_INTEGER, &id, sizeof id);
  });
  fmrecv::Trap trap;
  std::string why;
  ASSERT_TRUE(fmrecv::decodeTrap(data.data(), data.size(), "::1", trap, why)) << why;
  EXPECT_EQ(trap.version, 1);
  EXPECT_EQ(trap.key, "1.3.6.1.4.1.99999-6-17");
  ASSERT_EQ(trap.varbinds.size(), 1u);
  EXPECT_EQ(trap.varbinds[0].type, fmrecv::Varbind::Integer);
  EXPECT_EQ(trap.varbinds[0].number, -5);
}

TEST(DecodeTrap, RefusesWhatIsNoTrap) {
  // A complete trap with no bindings beyond the header, needed only as the source of the truncated
  // case.
  const auto v2 = build(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "public", addV2Header);
  const auto get = build(SNMP_VERSION_2c, SNMP_MSG_GET, "public", [](netsnmp_pdu* pdu) {
    snmp_add_null_var(pdu, kSysUpTime, 9);
  });
  const auto noUptime = build(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "public", [](netsnmp_pdu* pdu) {
    // The trap OID is there, so the absent uptime is the one reason left to refuse this trap.
    snmp_pdu_add_variable(pdu, kTrapOid, 11, ASN_OBJECT_ID, kAlarm, sizeof kAlarm);
  });
  const struct {
    const char* name;
    std::vector<unsigned char> data;
    const char* why;
  } kCases[] = {
      {"empty", {}, "empty or oversized datagram"},
      {"not BER", {0x02, 0x01, 0x00}, "no SNMP message header"},
      {"cut short", std::vector<unsigned char>(v2.begin(), v2.end() - 3), "no SNMP message header"},
      {"a get request", get, "SNMPv2c message that is no trap"},
      {"v2c trap without sysUpTime.0", noUptime, "SNMPv2c trap without sysUpTime.0"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmrecv::Trap trap;
    // Declared anew for each case, so a reason left over from the case before cannot satisfy the
    // comparison.
    std::string why;
    EXPECT_FALSE(fmrecv::decodeTrap(c.data.data(), c.data.size(), "1.2.3.4", trap, why));
    EXPECT_EQ(why, c.why);
  }
}

// Decoding into a Trap that held an earlier trap gives exactly what a fresh Trap gets.
TEST(DecodeTrap, ReusedTrapEqualsFreshOne) {
  const oid kVarId[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
  const oid kVarIp[] = {1, 3, 6, 1, 4, 1, 99999, 1, 8};
  const auto many = build(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "public", [&](netsnmp_pdu* pdu) {
    addV2Header(pdu);
    long id = 77;
    snmp_pdu_add_variable(pdu, kVarId, 9, ASN_INTEGER, &id, sizeof id);
    snmp_pdu_add_variable(pdu, kVar, 9, ASN_OCTET_STR, "NE=7/Board=1/Port=12345", 23);
    const unsigned char ip[4] = {10, 1, 2, 3};
    snmp_pdu_add_variable(pdu, kVarIp, 9, ASN_IPADDRESS, ip, sizeof ip);
    // Reuses the OID of the first binding with another type; both must be kept, which the count of
    // 4 at the end confirms.
    snmp_pdu_add_variable(pdu, kVarId, 9, ASN_OBJECT_ID, kEnterprise, sizeof kEnterprise);
  });
  const auto few = build(SNMP_VERSION_2c, SNMP_MSG_TRAP2, "private", [&](netsnmp_pdu* pdu) {
    addV2Header(pdu);
    // Takes the slot that held the integer 77 in the larger trap, so a number not cleared on reuse
    // would show up beside this text. The null binding after it does the same for leftover text.
    snmp_pdu_add_variable(pdu, kVarId, 9, ASN_OCTET_STR, "x", 1);
    snmp_add_null_var(pdu, kVar, 9);
  });
  const auto v1 = build(SNMP_VERSION_1, SNMP_MSG_TRAP, "public", [](netsnmp_pdu* pdu) {
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = 7;
    pdu->trap_type = 6;
    pdu->specific_type = 1;
  });
  const std::vector<unsigned char> bad = {0x02, 0x01, 0x00};
  // The size check is an ASSERT because the loop indexes both lists by the length of the first. It
  // leaves only this lambda, so the remaining cases still run.
  const auto same = [](const fmrecv::Trap& a, const fmrecv::Trap& b) {
    EXPECT_EQ(a.version, b.version);
    EXPECT_EQ(a.sourceIp, b.sourceIp);
    EXPECT_EQ(a.community, b.community);
    EXPECT_EQ(a.trapOid, b.trapOid);
    EXPECT_EQ(a.generic, b.generic);
    EXPECT_EQ(a.specific, b.specific);
    EXPECT_EQ(a.uptime, b.uptime);
    EXPECT_EQ(a.key, b.key);
    ASSERT_EQ(a.varbinds.size(), b.varbinds.size());
    for (std::size_t i = 0; i < a.varbinds.size(); ++i) {
      EXPECT_EQ(a.varbinds[i].oid, b.varbinds[i].oid);
      EXPECT_EQ(a.varbinds[i].type, b.varbinds[i].type);
      EXPECT_EQ(a.varbinds[i].number, b.varbinds[i].number);
      EXPECT_EQ(a.varbinds[i].text, b.varbinds[i].text);
    }
  };
  // The order matters, since each case decodes over what the last one left: the list shrinks,
  // grows again, meets a refused datagram, then goes to v1 and back to v2c, where generic and
  // specific must not linger.
  const struct {
    const char* name;
    const std::vector<unsigned char>* data;
    bool ok;
  } kCases[] = {
      {"many varbinds", &many, true}, {"fewer varbinds", &few, true}, {"many again", &many, true},
      {"malformed", &bad, false},     {"v1 trap", &v1, true},         {"few after v1", &few, true},
  };
  fmrecv::Trap reused;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmrecv::Trap fresh;
    std::string whyFresh, whyReused;
    EXPECT_EQ(fmrecv::decodeTrap(c.data->data(), c.data->size(), "10.9.8.7", fresh, whyFresh), c.ok);
    EXPECT_EQ(fmrecv::decodeTrap(c.data->data(), c.data->size(), "10.9.8.7", reused, whyReused), c.ok);
    EXPECT_EQ(whyReused, whyFresh);
    // Also compared after the malformed datagram, so a refused decode must leave the same content
    // in both traps.
    same(reused, fresh);
  }
  // The content a fresh decode gives, spelled out for the trap with every kind of binding.
  std::string why;
  // Decoded once more because the loop ended on the smaller trap.
  ASSERT_TRUE(fmrecv::decodeTrap(many.data(), many.size(), "10.9.8.7", reused, why)) << why;
  ASSERT_EQ(reused.varbinds.size(), 4u);
  EXPECT_EQ(reused.varbinds[0].number, 77);
  EXPECT_EQ(reused.varbinds[1].text, "NE=7/Board=1/Port=12345");
  // The address went in as four raw bytes and comes out as dotted text.
  EXPECT_EQ(reused.varbinds[2].text, "10.1.2.3");
  EXPECT_EQ(reused.varbinds[3].text, "1.3.6.1.4.1.99999");
}

}  // namespace
