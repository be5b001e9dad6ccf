// BER reading of v1/v2c notifications in place. Every length is checked against what is left of
// the enclosing element before a byte of the element is read.
#include "ber_trap_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fm_apps/text.h"

namespace fmrecv {

namespace {

constexpr char kNoHeader[] = "no SNMP message header";
constexpr char kNotV1V2c[] = "not an SNMPv1 or SNMPv2c message";
constexpr char kUndecodable[] = "undecodable PDU";
constexpr char kWrappedNumber[] = "binding with an Opaque number type";

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05, kObjectId = 0x06;
constexpr unsigned char kIpAddress = 0x40, kCounter = 0x41, kGauge = 0x42, kTimeTicks = 0x43, kOpaque = 0x44,
                        kNsap = 0x45, kCounter64 = 0x46, kUInteger = 0x47;
constexpr unsigned char kNoSuchObject = 0x80, kNoSuchInstance = 0x81, kEndOfMibView = 0x82;
constexpr unsigned char kGet = 0xA0, kGetNext = 0xA1, kResponse = 0xA2, kSet = 0xA3, kTrapV1 = 0xA4,
                        kGetBulk = 0xA5, kInform = 0xA6, kTrapV2 = 0xA7, kReport = 0xA8;

constexpr std::size_t kMaxOidLength = 128;
using Oid = std::uint32_t[kMaxOidLength];

constexpr std::uint32_t kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
constexpr std::uint32_t kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
// Their shortest encodings, as senders write them.
constexpr unsigned char kSysUpTimeBer[] = {0x2B, 6, 1, 2, 1, 1, 3, 0};
constexpr unsigned char kSnmpTrapOidBer[] = {0x2B, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// What is left to read of the innermost element being read.
struct Cursor {
  const unsigned char* p;
  std::size_t left;
};

// A length octet sequence at `p` with `available` bytes; false unless it and `value` bytes after
// it fit. Long forms of up to eight octets; none that would read as negative.
bool readLength(const unsigned char* p, std::size_t available, std::size_t& value, std::size_t& octets) {
  if (available < 1) return false;
  if (p[0] & 0x80) {
    const std::size_t n = p[0] & 0x7F;
    octets = n + 1;
    if (available < octets || n == 0 || n > sizeof(long)) return false;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= n; ++i) v = (v << 8) | p[i];
    if (static_cast<std::int64_t>(v) < 0) return false;
    value = static_cast<std::size_t>(v);
  } else {
    octets = 1;
    value = p[0];
  }
  return value <= available - octets;
}

// One element: its tag, the start of its content and the content's length. With `narrow` the
// cursor then covers the content only (an element being entered), otherwise it moves past the
// element.
bool readElement(Cursor& c, unsigned char& tag, const unsigned char*& content, std::size_t& length, bool narrow) {
  if (c.left < 2) return false;
  tag = c.p[0];
  std::size_t octets = 0;
  if (!readLength(c.p + 1, c.left - 1, length, octets)) return false;
  content = c.p + 1 + octets;
  if (narrow) {
    c.p = content;
    c.left = length;
  } else {
    c.p = content + length;
    c.left -= 1 + octets + length;
  }
  return true;
}

bool enter(Cursor& c, unsigned char expected) {
  if (c.left >= 1 && (c.p[0] & 0x1F) == 0x1F) return false;  // multi-octet tags are not SNMP's
  unsigned char tag = 0;
  const unsigned char* content = nullptr;
  std::size_t length = 0;
  return readElement(c, tag, content, length, true) && tag == expected;
}

// INTEGER content as net-snmp keeps it: sign-extended, then values beyond 32 bits cut to their low
// 32 bits (negative ones negated after the cut).
bool integerValue(const unsigned char* p, std::size_t n, long& out) {
  if (n == 0 || n > sizeof(long)) return false;
  std::uint64_t v = (p[0] & 0x80) ? ~std::uint64_t{0} : 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  std::int64_t x = static_cast<std::int64_t>(v);
  if (x > INT32_MAX) {
    x &= 0xFFFFFFFF;
  } else if (x < INT32_MIN) {
    x = -static_cast<std::int64_t>(v & 0xFFFFFFFF);
  }
  out = static_cast<long>(x);
  return true;
}

// Counter32, Gauge32, TimeTicks, UInteger32 content: at most nine octets (the ninth a leading
// zero), kept to its low 32 bits.
bool unsignedValue(const unsigned char* p, std::size_t n, unsigned long& out) {
  if (n == 0 || n > sizeof(long) + 1 || (n == sizeof(long) + 1 && p[0] != 0)) return false;
  std::uint64_t v = 0;  // no sign: a first octet with its top bit set is a large value
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  out = static_cast<unsigned long>(v & 0xFFFFFFFF);
  return true;
}

bool readInteger(Cursor& c, long& out) {
  unsigned char tag = 0;
  const unsigned char* content = nullptr;
  std::size_t n = 0;
  return readElement(c, tag, content, n, false) && tag == kInteger && integerValue(content, n, out);
}

// OBJECT IDENTIFIER content into `out`; its length in `count`. Empty content reads as "0".
bool oidValue(const unsigned char* p, std::size_t n, Oid out, std::size_t& count) {
  std::size_t at = 1;  // out[0] and out[1] come from the first sub-identifier
  std::size_t room = kMaxOidLength - 1;
  std::uint64_t first = 0;
  while (n > 0 && room-- > 0) {
    std::uint64_t sub = 0;
    unsigned char b = 0;
    do {
      b = *p++;
      sub = (sub << 7) + (b & 0x7F);
      --n;
    } while ((b & 0x80) && n > 0);
    if (n == 0 && (b & 0x80)) return false;
    if (sub > 0xFFFFFFFFu) return false;
    if (at == 1) first = sub;
    out[at++] = static_cast<std::uint32_t>(sub);
  }
  if (n != 0) return false;
  if (at < 2) first = 0;
  if (first == 0x2B) {
    out[0] = 1;
    out[1] = 3;
  } else if (first < 40) {
    out[0] = 0;
    out[1] = static_cast<std::uint32_t>(first);
  } else if (first < 80) {
    out[0] = 1;
    out[1] = static_cast<std::uint32_t>(first - 40);
  } else {
    out[0] = 2;
    out[1] = static_cast<std::uint32_t>(first - 80);
  }
  count = at;
  return true;
}

bool readOid(Cursor& c, Oid out, std::size_t& count) {
  unsigned char tag = 0;
  const unsigned char* content = nullptr;
  std::size_t n = 0;
  return readElement(c, tag, content, n, false) && tag == kObjectId && oidValue(content, n, out, count);
}

bool stringTag(unsigned char tag) {
  return tag == kOctetString || tag == kIpAddress || tag == kOpaque || tag == kNsap;
}

bool readString(Cursor& c, std::size_t maxLength, const unsigned char*& content, std::size_t& n) {
  unsigned char tag = 0;
  return readElement(c, tag, content, n, false) && stringTag(tag) && n <= maxLength;
}

template <std::size_t N>
bool sameBytes(const unsigned char* p, std::size_t n, const unsigned char (&b)[N]) {
  return n == N && std::memcmp(p, b, N) == 0;
}

template <std::size_t N>
bool sameOid(const Oid a, std::size_t an, const std::uint32_t (&b)[N]) {
  return an == N && std::memcmp(a, b, sizeof b) == 0;
}

void writeOid(std::string& out, const Oid o, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '.';
    fmapp::appendDecimal(out, o[i]);
  }
}

// The text writeOid gives for an OBJECT IDENTIFIER's content `p`, into `out`; false where
// oidValue refuses it. Trap after trap carries the same few OIDs: their texts are kept in
// `buffers` under their encoded bytes, so a known one costs a compare and a copy.
bool oidText(const unsigned char* p, std::size_t n, std::string& out, DecodeBuffers& buffers) {
  constexpr unsigned kSlotBits = DecodeBuffers::kOidSlotBits;
  constexpr std::size_t kMaxKeptBytes = 64;
  DecodeBuffers::KeptOid* slot = nullptr;
  if (n <= kMaxKeptBytes) {
    // OIDs of one trap share their beginning and differ at the end: the last (up to) eight bytes
    // and the length pick the slot, by the top bits of their product with an odd constant (the
    // only bits that every input bit reaches).
    const std::size_t tail = n < 8 ? n : 8;
    std::uint64_t last = 0;
    std::memcpy(&last, p + n - tail, tail);
    const std::uint64_t hash = (last ^ n) * 0x9E3779B97F4A7C15ull;
    slot = &buffers.oids[hash >> (64 - kSlotBits)];
    if (!slot->text.empty() && slot->bytes.size() == n && std::memcmp(slot->bytes.data(), p, n) == 0) {
      out.assign(slot->text);
      return true;
    }
  }
  Oid value;
  std::size_t count = 0;
  if (!oidValue(p, n, value, count)) return false;
  out.clear();
  writeOid(out, value, count);
  if (slot != nullptr) {
    slot->bytes.assign(reinterpret_cast<const char*>(p), n);
    slot->text.assign(out);
  }
  return true;
}

void writeIp(std::string& out, const unsigned char* a) {
  out.clear();
  for (int i = 0; i < 4; ++i) {
    if (i != 0) out += '.';
    fmapp::appendDecimal(out, static_cast<unsigned>(a[i]));
  }
}

Varbind& nextVarbind(Trap& trap, std::size_t used, DecodeBuffers& buffers) {
  if (used == trap.varbinds.size()) {
    if (buffers.spareVarbinds.empty()) {
      trap.varbinds.emplace_back();
    } else {
      trap.varbinds.push_back(std::move(buffers.spareVarbinds.back()));
      buffers.spareVarbinds.pop_back();
    }
  }
  return trap.varbinds[used];
}

enum class Step { Ok, Undecodable, Own };

// One value of a binding into `b` (null: checked only). `why` is set for an own refusal.
Step readValue(unsigned char tag, const unsigned char* p, std::size_t n, Varbind* b, const char*& why, Oid scratch,
               DecodeBuffers& buffers) {
  long integer = 0;
  unsigned long number = 0;
  std::size_t count = 0;
  switch (tag) {
    case kInteger:
      if (!integerValue(p, n, integer)) return Step::Undecodable;
      if (b != nullptr) {
        b->type = Varbind::Integer;
        b->number = integer;
      }
      return Step::Ok;
    case kCounter:
    case kGauge:
    case kTimeTicks:
    case kUInteger:
      if (!unsignedValue(p, n, number)) return Step::Undecodable;
      if (b != nullptr) {
        b->type = tag == kTimeTicks ? Varbind::TimeTicks : Varbind::Unsigned;
        b->number = static_cast<long long>(number);
      }
      return Step::Ok;
    case kCounter64: {
      if (n > 9 || (n == 9 && p[0] != 0)) return Step::Undecodable;
      std::uint64_t v = 0;  // unsigned, and empty content is 0
      for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
      if (b != nullptr) {
        b->type = Varbind::Counter64;
        b->number = static_cast<long long>(v);
      }
      return Step::Ok;
    }
    case kIpAddress:
      if (n != 4) return Step::Undecodable;
      if (b != nullptr) {
        b->type = Varbind::IpAddress;
        writeIp(b->text, p);
      }
      return Step::Ok;
    case kOctetString:
    case kOpaque:
    case kNsap:
      if (tag == kOpaque && n > 2 && p[0] == 0x9F &&
          (p[1] == 0x76 || p[1] == 0x78 || p[1] == 0x79 || p[1] == 0x7A || p[1] == 0x7B)) {
        why = kWrappedNumber;
        return Step::Own;
      }
      if (b != nullptr) {
        if (tag == kOctetString) {
          b->type = Varbind::OctetString;
          b->text.assign(reinterpret_cast<const char*>(p), n);
        } else {
          b->type = Varbind::Other;
        }
      }
      return Step::Ok;
    case kObjectId:
      if (b != nullptr) {
        if (!oidText(p, n, b->text, buffers)) return Step::Undecodable;
        b->type = Varbind::Oid;
      } else if (!oidValue(p, n, scratch, count)) {
        return Step::Undecodable;
      }
      return Step::Ok;
    case 0x76:  // the inner tags of Opaque-wrapped numbers, which net-snmp takes bare as well
    case 0x78:
    case 0x79:
    case 0x7A:
    case 0x7B:
      why = kWrappedNumber;
      return Step::Own;
    case kNull:
    case kNoSuchObject:
    case kNoSuchInstance:
    case kEndOfMibView:
      if (b != nullptr) b->type = tag == kNull ? Varbind::Null : Varbind::Other;
      return Step::Ok;
    case kBitString:
      if (n < 1) return Step::Undecodable;
      if (b != nullptr) b->type = Varbind::Other;
      return Step::Ok;
    default:
      return Step::Undecodable;
  }
}

bool refuse(std::string& why, const char* reason) {
  why.assign(reason);
  return false;
}

}  // namespace

bool isOwnBerRefusal(const std::string& why) { return why == kWrappedNumber; }

void keepVarbinds(Trap& trap, std::size_t count, DecodeBuffers& buffers) {
  while (trap.varbinds.size() > count) {
    buffers.spareVarbinds.push_back(std::move(trap.varbinds.back()));
    trap.varbinds.pop_back();
  }
}

bool readBerTrap(const unsigned char* data, std::size_t length, Trap& trap, std::string& why, DecodeBuffers& buffers) {
  // Message: SEQUENCE { version INTEGER, community OCTET STRING, PDU }.
  Cursor c{data, length};
  long version = -1;
  const unsigned char* community = nullptr;
  std::size_t communityLength = 0;
  if (!enter(c, kSequence) || !readInteger(c, version) || !readString(c, 256, community, communityLength)) {
    return refuse(why, kNoHeader);
  }
  if (version != 0 && version != 1) return refuse(why, kNotV1V2c);

  if (c.left < 1 || (c.p[0] & 0x1F) == 0x1F) return refuse(why, kUndecodable);
  const unsigned char command = c.p[0];
  if (!enter(c, command)) return refuse(why, kUndecodable);

  Oid oid;
  std::size_t oidLength = 0;
  long requestId = 0;
  switch (command) {
    case kTrapV1: {
      long generic = 0, specific = 0;
      const unsigned char* agent = nullptr;
      std::size_t agentLength = 0;
      unsigned char tag = 0;
      const unsigned char* content = nullptr;
      std::size_t n = 0;
      unsigned long time = 0;
      if (!readOid(c, oid, oidLength) || !readString(c, 4, agent, agentLength) || !readInteger(c, generic) ||
          !readInteger(c, specific) || !readElement(c, tag, content, n, false) ||
          !(tag == kCounter || tag == kGauge || tag == kTimeTicks || tag == kUInteger) ||
          !unsignedValue(content, n, time)) {
        return refuse(why, kUndecodable);
      }
      if (version == 0) {
        writeOid(trap.trapOid, oid, oidLength);
        trap.generic = generic;
        trap.specific = specific;
        trap.uptime = static_cast<long long>(time);
        unsigned char address[4] = {0, 0, 0, 0};
        std::memcpy(address, agent, agentLength);
        writeIp(trap.agentAddress, address);
      }
      break;
    }
    case kGet:
    case kGetNext:
    case kResponse:
    case kSet:
    case kGetBulk:
    case kInform:
    case kTrapV2:
    case kReport: {
      long errorStatus = 0, errorIndex = 0;
      if (!readInteger(c, requestId) || !readInteger(c, errorStatus) || !readInteger(c, errorIndex)) {
        return refuse(why, kUndecodable);
      }
      break;
    }
    default:
      return refuse(why, kUndecodable);
  }
  if (!enter(c, kSequence)) return refuse(why, kUndecodable);

  // A notification is kept only as v1 Trap-PDU or v2c SNMPv2-Trap/Inform; the others are read to
  // the end all the same, so that an undecodable one is refused as such.
  const bool notification =
      version == 0 ? command == kTrapV1 : (command == kTrapV2 || command == kInform);
  const bool v2Header = version == 1 && notification;
  const char* headerFault = nullptr;
  const char* own = nullptr;
  std::size_t index = 0, used = 0;
  while (c.left > 0) {
    // Binding: SEQUENCE { name OBJECT IDENTIFIER, value }; the next one starts after the value.
    Cursor b = c;
    unsigned char nameTag = 0;
    const unsigned char* name = nullptr;
    std::size_t nameLength = 0;
    if (!enter(b, kSequence) || !readElement(b, nameTag, name, nameLength, false) || nameTag != kObjectId) {
      return refuse(why, kUndecodable);
    }
    const bool header = v2Header && index < 2;
    Varbind* slot = nullptr;
    bool expectedName = false;  // a header binding with the name it must have
    if (!header && notification && own == nullptr) {
      slot = &nextVarbind(trap, used, buffers);
      if (!oidText(name, nameLength, slot->oid, buffers)) return refuse(why, kUndecodable);
    } else if (header && (index == 0 ? sameBytes(name, nameLength, kSysUpTimeBer)
                                     : sameBytes(name, nameLength, kSnmpTrapOidBer))) {
      expectedName = true;  // the usual encoding: no need to decode it
    } else if (!oidValue(name, nameLength, oid, oidLength)) {
      return refuse(why, kUndecodable);
    } else if (header) {
      expectedName = index == 0 ? sameOid(oid, oidLength, kSysUpTime) : sameOid(oid, oidLength, kSnmpTrapOid);
    }
    if (b.left >= 1 && (b.p[0] & 0x1F) == 0x1F) return refuse(why, kUndecodable);
    unsigned char tag = 0;
    const unsigned char* content = nullptr;
    std::size_t n = 0;
    if (!readElement(b, tag, content, n, false)) return refuse(why, kUndecodable);
    const std::size_t consumed = static_cast<std::size_t>(b.p - c.p);
    c.p = b.p;
    c.left -= consumed;

    Oid value;
    if (header) {
      const bool ok = expectedName && tag == (index == 0 ? kTimeTicks : kObjectId);
      if (!ok && headerFault == nullptr) {
        headerFault = index == 0 ? "SNMPv2c trap without sysUpTime.0" : "SNMPv2c trap without snmpTrapOID.0";
      }
      if (ok && headerFault == nullptr && index == 1) {
        // The trap OID: its text is its check (oidText refuses what oidValue refuses).
        if (!oidText(content, n, trap.trapOid, buffers)) return refuse(why, kUndecodable);
        ++index;
        continue;
      }
      const char* ownWhy = nullptr;
      Step s = readValue(tag, content, n, nullptr, ownWhy, value, buffers);
      if (s == Step::Undecodable) return refuse(why, kUndecodable);
      if (s == Step::Own && own == nullptr) own = ownWhy;
      if (ok && headerFault == nullptr) {
        unsigned long ticks = 0;
        unsignedValue(content, n, ticks);
        trap.uptime = static_cast<long long>(ticks);
      }
      ++index;
      continue;
    }
    ++index;
    if (slot != nullptr) {
      slot->text.clear();
      slot->number = 0;
    }
    const char* ownWhy = nullptr;
    const Step s = readValue(tag, content, n, slot, ownWhy, value, buffers);
    if (s == Step::Undecodable) return refuse(why, kUndecodable);
    if (s == Step::Own && own == nullptr) own = ownWhy;
    if (slot != nullptr) ++used;
  }
  keepVarbinds(trap, used, buffers);

  if (own != nullptr) return refuse(why, own);
  if (version == 0) {
    if (command != kTrapV1) return refuse(why, "SNMPv1 message that is no trap");
    trap.version = 1;
  } else {
    if (!notification) return refuse(why, "SNMPv2c message that is no trap");
    if (index < 1 && headerFault == nullptr) headerFault = "SNMPv2c trap without sysUpTime.0";
    if (index < 2 && headerFault == nullptr) headerFault = "SNMPv2c trap without snmpTrapOID.0";
    if (headerFault != nullptr) return refuse(why, headerFault);
    trap.version = 2;
    trap.pduKind = command == kInform ? Trap::Inform : Trap::Notification;
    trap.requestId = requestId;
  }
  // net-snmp's 256-byte community buffer ends in a NUL, which then stands in for a 256th byte.
  trap.community.assign(reinterpret_cast<const char*>(community), communityLength < 256 ? communityLength : 255);
  if (communityLength == 256) trap.community += '\0';
  return true;
}

}  // namespace fmrecv
