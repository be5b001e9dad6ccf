// decodeTrap over any datagram: a Trap reused from earlier datagrams decodes as a fresh one does;
// a refusal says why; what is decoded is bounded by the datagram; the key is that of the fields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "trap_decoder.h"

namespace {

bool sameVarbinds(const fmrecv::Trap& a, const fmrecv::Trap& b) {
  if (a.varbinds.size() != b.varbinds.size()) return false;
  for (std::size_t i = 0; i < a.varbinds.size(); ++i) {
    const fmrecv::Varbind& x = a.varbinds[i];
    const fmrecv::Varbind& y = b.varbinds[i];
    if (x.oid != y.oid || x.type != y.type || x.number != y.number || x.text != y.text) return false;
  }
  return true;
}

bool sameTrap(const fmrecv::Trap& a, const fmrecv::Trap& b) {
  return a.version == b.version && a.sourceIp == b.sourceIp && a.community == b.community &&
         a.trapOid == b.trapOid && a.generic == b.generic && a.specific == b.specific && a.uptime == b.uptime &&
         a.key == b.key && sameVarbinds(a, b);
}

// Dotted decimal of an OID encoded in `size` bytes: each sub-identifier takes at least one byte
// (the first byte holds two) and at most "4294967295." in text.
std::size_t oidTextBound(std::size_t size) { return 11 * (size + 1); }

// Whether `text` is dotted decimal: digits, single dots between them.
bool isDotted(const std::string& text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!fuzzsupport::isDigit(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept from one input to the next, as the receiver keeps its Trap between datagrams.
  static fmrecv::Trap reused;
  static std::string reusedWhy;

  fmrecv::Trap fresh;
  std::string why;
  const bool ok = fmrecv::decodeTrap(data, size, "192.0.2.1", fresh, why);
  const bool again = fmrecv::decodeTrap(data, size, "192.0.2.1", reused, reusedWhy);
  FUZZ_CHECK(ok == again);
  FUZZ_CHECK(sameTrap(fresh, reused));
  FUZZ_CHECK(fresh.sourceIp == "192.0.2.1");

  if (!ok) {
    FUZZ_CHECK(!why.empty());
    FUZZ_CHECK(why == reusedWhy);
    FUZZ_CHECK(fresh.varbinds.empty() && fresh.key.empty());
    return 0;
  }

  FUZZ_CHECK(fresh.version == 1 || fresh.version == 2);
  FUZZ_CHECK(fresh.community.size() <= size);
  FUZZ_CHECK(fresh.trapOid.size() <= oidTextBound(size));
  FUZZ_CHECK(fresh.trapOid.empty() || isDotted(fresh.trapOid));
  // Every binding needs at least a header, a name and a value: more than two bytes.
  FUZZ_CHECK(fresh.varbinds.size() * 2 <= size);
  std::size_t octets = 0;
  for (const fmrecv::Varbind& v : fresh.varbinds) {
    FUZZ_CHECK(isDotted(v.oid) && v.oid.size() <= oidTextBound(size));
    FUZZ_CHECK(v.text.size() <= oidTextBound(size));
    if (v.type == fmrecv::Varbind::OctetString) octets += v.text.size();
    if (v.type == fmrecv::Varbind::Oid) FUZZ_CHECK(v.text.empty() || isDotted(v.text));
    if (v.type == fmrecv::Varbind::Unsigned || v.type == fmrecv::Varbind::TimeTicks) {
      FUZZ_CHECK(v.number >= 0 && v.number <= 4294967295LL);
    }
  }
  FUZZ_CHECK(octets <= size);

  // The key is made of the decoded fields.
  const std::string oidPart = fresh.trapOid.empty() ? "_" : fresh.trapOid;
  if (fresh.version == 1) {
    FUZZ_CHECK(fresh.key == oidPart + "-" + std::to_string(fresh.generic) + "-" + std::to_string(fresh.specific));
  } else {
    FUZZ_CHECK(fresh.generic == -1 && fresh.specific == -1);
    FUZZ_CHECK(fresh.key == oidPart + "-_-_");
  }
  FUZZ_CHECK(fresh.key == fmrecv::trapKey(fresh));
  return 0;
}
