// libFuzzer target: every datagram decoded by the receiver's in-place reader and by net-snmp's
// snmp_comstr_parse + snmp_pdu_parse. Both accept or both refuse, with the same reason, unless
// the reader's refusal is one of its listed own ones; an accepted datagram gives the same fields
// both ways. The reader decodes into one Trap reused across inputs, as the receiver does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ber_trap_reader.h"
#include "fuzz_support.h"
#include "trap_decoder.h"

namespace {

// Decodes the same bytes twice and aborts on a disagreement. A refusal that isOwnBerRefusal
// recognises ends the run with nothing further compared; otherwise the verdicts must match, then
// the fields, then the bindings one by one. Several differing values are printed to stderr before
// the check that aborts, because FUZZ_CHECK shows only the text of its condition, not the values.
bool sameVarbind(const fmrecv::Varbind& a, const fmrecv::Varbind& b) {
  return a.oid == b.oid && a.type == b.type && a.number == b.number && a.text == b.text;
}

void report(const char* what, const std::string& ours, const std::string& theirs) {
  std::fprintf(stderr, "%s differs: ours \"%s\", net-snmp \"%s\"\n", what, ours.c_str(), theirs.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Static, so state left by an earlier input can show up as a difference from theirs, which
  // starts out new on every call.
  static fmrecv::Trap ours;
  static std::string whyOurs;
  fmrecv::Trap theirs;
  std::string whyTheirs;
  const bool a = fmrecv::decodeTrap(data, size, "192.0.2.1", ours, whyOurs);
  const bool b = fmrecv::decodeTrapNetSnmp(data, size, "192.0.2.1", theirs, whyTheirs);
  if (!a && fmrecv::isOwnBerRefusal(whyOurs)) return 0;
  // When both refuse, the reasons must be the same text; when both accept, the reason strings are
  // not looked at.
  if (a != b || (!a && whyOurs != whyTheirs)) {
    report("verdict", a ? "accepted" : whyOurs, b ? "accepted" : whyTheirs);
    FUZZ_CHECK(a == b);
    FUZZ_CHECK(whyOurs == whyTheirs);
  }
  if (!a) {
    // A refusal must also clear bindings that an earlier accepted input left in the reused Trap.
    FUZZ_CHECK(ours.varbinds.empty());
    return 0;
  }
  if (ours.trapOid != theirs.trapOid) report("trapOid", ours.trapOid, theirs.trapOid);
  if (ours.community != theirs.community) report("community", ours.community, theirs.community);
  if (ours.uptime != theirs.uptime || ours.generic != theirs.generic || ours.specific != theirs.specific ||
      ours.requestId != theirs.requestId) {
    std::fprintf(stderr, "numbers differ: ours %lld %ld %ld %ld, net-snmp %lld %ld %ld %ld\n", ours.uptime,
                 ours.generic, ours.specific, ours.requestId, theirs.uptime, theirs.generic, theirs.specific,
                 theirs.requestId);
  }
  FUZZ_CHECK(ours.version == theirs.version);
  FUZZ_CHECK(ours.sourceIp == theirs.sourceIp);
  FUZZ_CHECK(ours.community == theirs.community);
  FUZZ_CHECK(ours.trapOid == theirs.trapOid);
  FUZZ_CHECK(ours.generic == theirs.generic);
  FUZZ_CHECK(ours.specific == theirs.specific);
  FUZZ_CHECK(ours.uptime == theirs.uptime);
  FUZZ_CHECK(ours.key == theirs.key);
  FUZZ_CHECK(ours.pduKind == theirs.pduKind);
  FUZZ_CHECK(ours.requestId == theirs.requestId);
  FUZZ_CHECK(ours.agentAddress == theirs.agentAddress);
  // Checked on ours alone: both must be empty after an accepted datagram, whatever came before.
  FUZZ_CHECK(ours.securityName.empty() && ours.contextEngineId.empty());
  FUZZ_CHECK(ours.varbinds.size() == theirs.varbinds.size());
  // The size check above makes index i valid in both vectors. Order counts: the same bindings in a
  // different order fail.
  for (std::size_t i = 0; i < ours.varbinds.size(); ++i) {
    if (!sameVarbind(ours.varbinds[i], theirs.varbinds[i])) {
      std::fprintf(stderr, "binding %zu: ours %s type %d number %lld, net-snmp %s type %d number %lld\n", i,
                   ours.varbinds[i].oid.c_str(), ours.varbinds[i].type, ours.varbinds[i].number,
                   theirs.varbinds[i].oid.c_str(), theirs.varbinds[i].type, theirs.varbinds[i].number);
      FUZZ_CHECK(sameVarbind(ours.varbinds[i], theirs.varbinds[i]));
    }
  }
  return 0;
}
