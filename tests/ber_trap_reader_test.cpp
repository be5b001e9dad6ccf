// The in-place v1/v2c reader on hand-made encodings at the edges of BER and of net-snmp's rules:
// each case has its exact result, and net-snmp's parse gives the same wherever it decides alike.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ber_trap_reader.h"
#include "trap_decoder.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Picks the shortest BER length form: one octet below 128, 0x81 and one octet up to 255, 0x82 and
// two octets above. A content of 300 octets gets 82 01 2C. Two length octets reach 65535; a longer
// content would get a wrong length. Encodings with other length forms have to be written out by
// hand, as some cases do.
Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 256) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n & 0xFF)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// OID contents without tag and length. The first octet 0x2b is 43 = 1 * 40 + 3 and stands for 1.3.
const Bytes kUptimeName{0x2b, 6, 1, 2, 1, 1, 3, 0};
const Bytes kTrapOidName{0x2b, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// 99999 takes three octets of seven bits each, all but the last with the top bit set: 6 * 16384 +
// 13 * 128 + 31.
const Bytes kAlarm{0x2b, 6, 1, 4, 1, 0x86, 0x8d, 0x1f, 0, 1};  // 1.3.6.1.4.1.99999.0.1
const Bytes kName{0x2b, 6, 1, 4, 1, 0x86, 0x8d, 0x1f, 1, 1};   // 1.3.6.1.4.1.99999.1.1

// One variable binding: a SEQUENCE of the name as an OID and the value under the given tag. The
// value octets are not checked against the tag, which lets cases build values that are wrong for
// their type.
Bytes binding(const Bytes& name, unsigned char tag, const Bytes& value) {
  return tlv(0x30, cat({tlv(0x06, name), tlv(tag, value)}));
}

// A v2c trap (or another PDU) with the two leading bindings and then `rest`.
Bytes v2c(const Bytes& rest, unsigned char pdu = 0xA7, const std::string& community = "public") {
  // The uptime octets 01 00 make 256 timeticks, the value the tests expect in every accepted trap
  // built here.
  const Bytes header = cat({binding(kUptimeName, 0x43, {0x01, 0x00}), binding(kTrapOidName, 0x06, kAlarm)});
  // Request id 0x2a = 42, then error status and error index, both 0, then the list of bindings.
  const Bytes body = cat({tlv(0x02, {0x2a}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, cat({header, rest}))});
  // Version 1 on the wire means SNMPv2c. The PDU tag is a parameter, so the same body can pose as
  // a response or as an unknown PDU.
  return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, Bytes(community.begin(), community.end())), tlv(pdu, body)}));
}

Bytes v2cOne(unsigned char tag, const Bytes& value) { return v2c(binding(kName, tag, value)); }

// The argument counts octets, and each one after the first is a sub-identifier of 7. Since the
// first octet alone yields two sub-identifiers, longOid(127) decodes to 128 of them and
// longOid(128) to 129.
Bytes longOid(std::size_t subIds) {
  Bytes name{0x2b};
  for (std::size_t i = 1; i < subIds; ++i) name.push_back(7);
  return name;
}

struct Case {
  const char* name;
  Bytes data;
  // The fields after this one are read only for accepted cases; refused rows just fill them.
  const char* why;  // "" when accepted
  fmrecv::Varbind::Type type;
  // Counter64 values come through this signed type as well, so eight octets of 0xFF are expected
  // as -1.
  long long number;
  std::string text;
  std::string oid;
};

const fmrecv::Varbind::Type kInt = fmrecv::Varbind::Integer;

}  // namespace

TEST(BerTrapReader, EdgeCasesGiveExactValuesAsNetSnmpDoes) {
  const std::string n1 = "1.3.6.1.4.1.99999.1.1";
  // Some values worked out. FF 7F FF FF FF is -2147483649; its low 32 bits are 2147483647, and the
  // sign put back gives -2147483647. The gauge of nine octets keeps only its last four,
  // 0x05060708. The OID octets 88 37 are 8 * 128 + 55 = 1079, and less 80 that is 999 under arc 2,
  // hence 2.999. In the sub-identifier cases 8F FF FF FF 7F is the largest 32-bit number, and 90
  // 80 80 80 00 is one more and is refused.
  const Case kCases[] = {
      {"integer beyond 32 bits keeps its low 32", v2cOne(0x02, {0x01, 0, 0, 0, 5}), "", kInt, 5, "", n1},
      {"2^31 stays positive", v2cOne(0x02, {0x00, 0x80, 0, 0, 0}), "", kInt, 2147483648LL, "", n1},
      {"below -2^31 negated after the cut", v2cOne(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), "", kInt, -2147483647LL,
       "", n1},
      {"integer of eight octets", v2cOne(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), "", kInt, -2, "",
       n1},
      {"integer of nine octets", v2cOne(0x02, Bytes(9, 0)), "undecodable PDU", kInt, 0, "", ""},
      {"empty integer", v2cOne(0x02, {}), "undecodable PDU", kInt, 0, "", ""},
      {"gauge has no sign", v2cOne(0x42, {0xF9}), "", fmrecv::Varbind::Unsigned, 249, "", n1},
      {"gauge of nine octets, leading zero", v2cOne(0x42, {0, 1, 2, 3, 4, 5, 6, 7, 8}), "",
       fmrecv::Varbind::Unsigned, 0x05060708, "", n1},
      {"gauge of nine octets, no leading zero", v2cOne(0x42, {1, 1, 2, 3, 4, 5, 6, 7, 8}), "undecodable PDU", kInt,
       0, "", ""},
      {"timeticks", v2cOne(0x43, {0x84, 0x99, 0x1b}), "", fmrecv::Varbind::TimeTicks, 0x84991b, "", n1},
      {"counter64 has no sign", v2cOne(0x46, {0x87}), "", fmrecv::Varbind::Counter64, 135, "", n1},
      {"empty counter64 is zero", v2cOne(0x46, {}), "", fmrecv::Varbind::Counter64, 0, "", n1},
      {"counter64 of all ones", v2cOne(0x46, {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "",
       fmrecv::Varbind::Counter64, -1, "", n1},
      {"counter64 of ten octets", v2cOne(0x46, Bytes(10, 0)), "undecodable PDU", kInt, 0, "", ""},
      {"ip address", v2cOne(0x40, {10, 1, 2, 3}), "", fmrecv::Varbind::IpAddress, 0, "10.1.2.3", n1},
      {"ip address of three octets", v2cOne(0x40, {10, 1, 2}), "undecodable PDU", kInt, 0, "", ""},
      {"octet string with a NUL", v2cOne(0x04, {'a', 0, 'b'}), "", fmrecv::Varbind::OctetString, 0,
       std::string("a\0b", 3), n1},
      {"empty OID value reads as 0", v2cOne(0x06, {}), "", fmrecv::Varbind::Oid, 0, "0", n1},
      {"first sub-identifier beyond 80", v2cOne(0x06, {0x88, 0x37, 5}), "", fmrecv::Varbind::Oid, 0, "2.999.5", n1},
      {"sub-identifier 2^32-1", v2cOne(0x06, {0x2b, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), "", fmrecv::Varbind::Oid, 0,
       "1.3.4294967295", n1},
      {"sub-identifier 2^32", v2cOne(0x06, {0x2b, 0x90, 0x80, 0x80, 0x80, 0x00}), "undecodable PDU", kInt, 0, "",
       ""},
      {"OID ending inside a sub-identifier", v2cOne(0x06, {0x2b, 0x86}), "undecodable PDU", kInt, 0, "", ""},
      {"OID of 128 sub-identifiers", v2cOne(0x06, longOid(127)), "", fmrecv::Varbind::Oid, 0,
       "1.3" + [] {
         std::string s;
         for (int i = 0; i < 126; ++i) s += ".7";
         return s;
       }(),
       n1},
      {"OID of 129 sub-identifiers", v2cOne(0x06, longOid(128)), "undecodable PDU", kInt, 0, "", ""},
      {"null with content", v2cOne(0x05, {1}), "", fmrecv::Varbind::Null, 0, "", n1},
      {"noSuchObject", v2cOne(0x80, {}), "", fmrecv::Varbind::Other, 0, "", n1},
      {"bit string", v2cOne(0x03, {0x2b, 0xFF}), "", fmrecv::Varbind::Other, 0, "", n1},
      {"empty bit string", v2cOne(0x03, {}), "undecodable PDU", kInt, 0, "", ""},
      {"plain opaque", v2cOne(0x44, {1, 2, 3}), "", fmrecv::Varbind::Other, 0, "", n1},
      {"opaque-wrapped float", v2cOne(0x44, {0x9F, 0x78, 4, 0x3F, 0x80, 0, 0}), "binding with an Opaque number type",
       kInt, 0, "", ""},
      {"bare float tag", v2cOne(0x78, {0x3F, 0x80, 0, 0}), "binding with an Opaque number type", kInt, 0, "", ""},
      {"unknown value type", v2cOne(0x48, {1}), "undecodable PDU", kInt, 0, "", ""},
      {"multi-octet value tag", v2cOne(0x5F, {1}), "undecodable PDU", kInt, 0, "", ""},
      {"bytes after the message", cat({v2cOne(0x02, {7}), Bytes{0xDE, 0xAD}}), "", kInt, 7, "", n1},
      {"binding longer than name and value", v2c(tlv(0x30, cat({tlv(0x06, kName), tlv(0x02, {7}), tlv(0x05, {})}))),
       "undecodable PDU", kInt, 0, "", ""},
      {"length in five octets", cat({Bytes{0x30, 0x85, 0, 0, 0, 0, 10}, Bytes(10, 0)}), "no SNMP message header",
       kInt, 0, "", ""},
      {"indefinite length", Bytes{0x30, 0x80, 0x02, 0x01, 0x01, 0, 0}, "no SNMP message header", kInt, 0, "", ""},
      {"a response PDU", v2c({}, 0xA2), "SNMPv2c message that is no trap", kInt, 0, "", ""},
      {"unknown PDU type", v2c({}, 0xA9), "undecodable PDU", kInt, 0, "", ""},
      {"snmpTrapOID.0 missing", tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p'}),
                                               tlv(0xA7, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}),
                                                              tlv(0x30, binding(kUptimeName, 0x43, {1}))}))})),
       "SNMPv2c trap without snmpTrapOID.0", kInt, 0, "", ""},
  };
  // One object serves all cases, so anything left over from the previous message would show: after
  // a refusal the bindings must be empty, and after a success there must be exactly one.
  fmrecv::Trap reused;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why;
    const bool ok = fmrecv::decodeTrap(c.data.data(), c.data.size(), "10.0.0.1", reused, why);
    // The reason is compared only on refusal; an accepted message counts as the empty string,
    // matching the empty reason in the table.
    EXPECT_EQ(ok ? std::string() : why, c.why);
    fmrecv::Trap reference;
    std::string referenceWhy;
    const bool referenceOk =
        fmrecv::decodeTrapNetSnmp(c.data.data(), c.data.size(), "10.0.0.1", reference, referenceWhy);
    // Outside the listed differences both decoders must agree on the outcome and on the exact
    // reason. For a reason that belongs to the in-place reader alone, net-snmp must accept the
    // message, so a case that both refuse may not carry such a reason.
    if (!fmrecv::isOwnBerRefusal(why)) {
      EXPECT_EQ(referenceOk, ok);
      EXPECT_EQ(referenceWhy, why);
    } else {
      EXPECT_TRUE(referenceOk);  // the listed difference: net-snmp accepts it
    }
    if (!ok) {
      EXPECT_TRUE(reused.varbinds.empty());
      continue;
    }
    EXPECT_EQ(reused.trapOid, "1.3.6.1.4.1.99999.0.1");
    EXPECT_EQ(reused.uptime, 256);
    EXPECT_EQ(reused.requestId, 42);
    // The two leading bindings go into trapOid and uptime and are not counted here. ASSERT guards
    // the access to element 0 below; when it fails the whole test ends, later cases included.
    ASSERT_EQ(reused.varbinds.size(), 1u);
    const fmrecv::Varbind& v = reused.varbinds[0];
    EXPECT_EQ(v.oid, c.oid);
    EXPECT_EQ(v.type, c.type);
    EXPECT_EQ(v.number, c.number);
    EXPECT_EQ(v.text, c.text);
    ASSERT_EQ(reference.varbinds.size(), 1u);
    EXPECT_EQ(reference.varbinds[0].type, v.type);
    EXPECT_EQ(reference.varbinds[0].number, v.number);
    EXPECT_EQ(reference.varbinds[0].text, v.text);
  }
}

// The two leading bindings of a v2c trap: names and values in other encodings than the usual,
// wrong names, wrong types. The trap OID and uptime are kept only when both are as they must be.
TEST(BerTrapReader, V2cHeaderBindingsCheckedLikeNetSnmp) {
  // Builds the same frame as v2c, but with names, tags and trap OID open to change and no binding
  // after the two. The uptime octets stay 01 00 whatever the tag.
  const auto trap = [](const Bytes& uptimeName, unsigned char uptimeTag, const Bytes& trapOidName,
                       unsigned char trapOidTag, const Bytes& trapOid) {
    const Bytes header = cat({binding(uptimeName, uptimeTag, {0x01, 0x00}), binding(trapOidName, trapOidTag, trapOid)});
    const Bytes body = cat({tlv(0x02, {0x2a}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, header)});
    return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p'}), tlv(0xA7, body)}));
  };
  // A leading 0x80 adds seven zero bits and says that more follows, so 80 03 still reads as 3. The
  // name is thus equal as an OID but not octet for octet, and a plain comparison of the octets
  // would miss it.
  const Bytes paddedUptime{0x2b, 6, 1, 2, 1, 1, 0x80, 3, 0};            // 1.3.6.1.2.1.1.3.0, one pad octet
  const Bytes paddedTrapOidName{0x2b, 6, 1, 6, 3, 1, 1, 4, 0x80, 1, 0};  // 1.3.6.1.6.3.1.1.4.1.0
  const Bytes paddedAlarm{0x2b, 6, 1, 4, 1, 0x86, 0x8d, 0x1f, 0, 0x80, 1};
  const Bytes uptime1{0x2b, 6, 1, 2, 1, 1, 3, 1};
  const std::string alarm = "1.3.6.1.4.1.99999.0.1";
  // The refusals show which reason wins. With the two names swapped both bindings are wrong, and
  // the reason names sysUpTime.0. An OID that ends on an octet with the top bit set, such as 2b
  // 90, makes the PDU undecodable, and that reason also comes before a complaint about a wrong
  // name.
  const struct {
    const char* name;
    Bytes data;
    const char* why;  // "" when accepted
    std::string trapOid;
  } kCases[] = {
      {"usual encodings", trap(kUptimeName, 0x43, kTrapOidName, 0x06, kAlarm), "", alarm},
      {"sysUpTime.0 name padded", trap(paddedUptime, 0x43, kTrapOidName, 0x06, kAlarm), "", alarm},
      {"snmpTrapOID.0 name padded", trap(kUptimeName, 0x43, paddedTrapOidName, 0x06, kAlarm), "", alarm},
      {"trap OID value padded", trap(kUptimeName, 0x43, kTrapOidName, 0x06, paddedAlarm), "", alarm},
      {"sysUpTime.1 first", trap(uptime1, 0x43, kTrapOidName, 0x06, kAlarm), "SNMPv2c trap without sysUpTime.0", ""},
      {"the two swapped", trap(kTrapOidName, 0x43, kUptimeName, 0x06, kAlarm), "SNMPv2c trap without sysUpTime.0",
       ""},
      {"uptime as an integer", trap(kUptimeName, 0x02, kTrapOidName, 0x06, kAlarm),
       "SNMPv2c trap without sysUpTime.0", ""},
      {"trap OID as a string", trap(kUptimeName, 0x43, kTrapOidName, 0x04, kAlarm),
       "SNMPv2c trap without snmpTrapOID.0", ""},
      {"trap OID undecodable", trap(kUptimeName, 0x43, kTrapOidName, 0x06, {0x2b, 0x90}), "undecodable PDU", ""},
      {"sysUpTime.0 name undecodable", trap({0x2b, 0x86}, 0x43, kTrapOidName, 0x06, kAlarm), "undecodable PDU", ""},
  };
  fmrecv::Trap reused;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string why, referenceWhy;
    const bool ok = fmrecv::decodeTrap(c.data.data(), c.data.size(), "10.0.0.1", reused, why);
    EXPECT_EQ(ok ? std::string() : why, c.why);
    fmrecv::Trap reference;
    // Here the two decoders must agree in every case; unlike the test above, no listed difference
    // is let through.
    EXPECT_EQ(fmrecv::decodeTrapNetSnmp(c.data.data(), c.data.size(), "10.0.0.1", reference, referenceWhy), ok);
    EXPECT_EQ(referenceWhy, why);
    if (!ok) continue;
    EXPECT_EQ(reused.trapOid, c.trapOid);
    EXPECT_EQ(reference.trapOid, c.trapOid);
    EXPECT_EQ(reused.uptime, 256);
    // With no bindings beyond the leading two, the key is the trap OID and this fixed tail. The
    // OID is in its decoded form, so a padded encoding gives the same key as the usual one.
    EXPECT_EQ(reused.key, c.trapOid + "-_-_");
    EXPECT_TRUE(reused.varbinds.empty());
  }
}

TEST(BerTrapReader, CommunityOfUpTo256Bytes) {
  const struct {
    std::size_t length;
    bool ok;
    std::string community;
  } kCases[] = {
      {255, true, std::string(255, 'c')},
      {256, true, std::string(255, 'c') + '\0'},  // net-snmp's buffer ends in a NUL
      {257, false, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.length);
    // No bindings besides the leading two, so only the community length varies. It also moves the
    // community from a length of form 81 FF to one of form 82 01 00.
    const Bytes data = v2c({}, 0xA7, std::string(c.length, 'c'));
    fmrecv::Trap trap, reference;
    std::string why, referenceWhy;
    EXPECT_EQ(fmrecv::decodeTrap(data.data(), data.size(), "10.0.0.1", trap, why), c.ok);
    EXPECT_EQ(fmrecv::decodeTrapNetSnmp(data.data(), data.size(), "10.0.0.1", reference, referenceWhy), c.ok);
    EXPECT_EQ(why, referenceWhy);
    if (c.ok) {
      EXPECT_EQ(trap.community, c.community);
      EXPECT_EQ(reference.community, c.community);
    }
  }
}

// Inputs too short at every cut: refused, never read past the end (the sanitizer builds check).
TEST(BerTrapReader, EveryTruncationRefusedLikeNetSnmp) {
  const Bytes whole = v2c(cat({binding(kName, 0x04, {'x', 'y'}), binding(kName, 0x46, {1, 2, 3})}));
  fmrecv::Trap trap, reference;
  // Covers each proper prefix from one octet up to all but the last. The outermost length promises
  // more than any of them holds, so none may be accepted, and both decoders must give the same
  // reason.
  for (std::size_t n = 1; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    // The prefix is copied so that its buffer ends exactly at the cut. A pointer into the whole
    // message with a smaller size would leave valid memory behind the cut, and a read past the end
    // would go unnoticed.
    const Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
    std::string why, referenceWhy;
    EXPECT_FALSE(fmrecv::decodeTrap(cut.data(), cut.size(), "10.0.0.1", trap, why));
    EXPECT_FALSE(fmrecv::decodeTrapNetSnmp(cut.data(), cut.size(), "10.0.0.1", reference, referenceWhy));
    EXPECT_EQ(why, referenceWhy);
  }
  std::string why;
  // The uncut message must pass, otherwise the refusals above could come from a fault in the
  // message instead of from the cut.
  ASSERT_TRUE(fmrecv::decodeTrap(whole.data(), whole.size(), "10.0.0.1", trap, why)) << why;
  ASSERT_EQ(trap.varbinds.size(), 2u);
  // The counter octets 1, 2, 3 read as one big-endian number, 66051.
  EXPECT_EQ(trap.varbinds[1].number, 0x010203);
}
