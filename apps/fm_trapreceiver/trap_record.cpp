// Trap records: reason names, the trap OID of every version, varbinds as text.
#include "trap_record.h"

#include <charconv>
#include <chrono>

#include "dispatch.h"
#include "fm_apps/text.h"

namespace fmrecv {

namespace {

// Entry i names the TrapReason of value i + 1, an offset both lookups below rely on. A new reason
// needs its name at the same place here and kTrapReasons raised with it; a slot left without a
// name would be a null pointer, which trapReasonFromName compares against.
const char* const kReasonNames[kTrapReasons] = {"unknown_device", "no_plugin", "no_alarm", "record_refused",
                                                "alarms"};

// True when `text` is UTF-8 of printable characters (tabs, line ends and spaces allowed).
bool printableUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t more;
    // 0xC0 and 0xC1 could begin only overlong forms, and 0x80 to 0xBF are continuation bytes, so
    // none of them may lead.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
    } else {
      return false;
    }
    // n - i counts the lead byte too: a three-byte lead (more = 2) with two bytes left is refused
    // here, before p[i + k] could read past the text.
    if (n - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    // Overlong forms, surrogates, beyond U+10FFFF.
    if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] >= 0xA0) || (c == 0xF0 && p[i + 1] < 0x90) ||
        (c == 0xF4 && p[i + 1] >= 0x90)) {
      return false;
    }
    i += more + 1;
  }
  return true;
}

void appendString(std::string& out, const std::string& text) {
  // Empty text counts as printable and gives STRING: "".
  if (printableUtf8(text)) {
    out += "STRING: \"";
    for (const char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      // A raw line end would split the varbind's line, as appendVarbindsText separates varbinds by
      // '\n'. Backslashes are doubled above, so a backslash followed by n in the text stays
      // distinct from a line end.
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else {
        out += c;
      }
    }
    out += '"';
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  out += "Hex-STRING:";
  for (const char c : text) {
    // Where char is signed, a byte from 0x80 up would be negative and index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    out += ' ';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

}  // namespace

const char* trapReasonName(TrapReason reason) {
  const int i = static_cast<int>(reason) - 1;
  return i >= 0 && i < kTrapReasons ? kReasonNames[i] : "unknown";
}

// On false, `reason` keeps its old value.
bool trapReasonFromName(const std::string& name, TrapReason& reason) {
  for (int i = 0; i < kTrapReasons; ++i) {
    if (name == kReasonNames[i]) {
      reason = static_cast<TrapReason>(i + 1);
      return true;
    }
  }
  return false;
}

// Leaves record.principal untouched, so with a reused record the caller has to set it for each
// trap.
void fillTrapRecord(const Trap& trap, const DispatchOutcome& out, const std::string* listener, unsigned sourcePort,
                    TrapRecord& record) {
  record.receivedMs = static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  record.sourceIp.assign(trap.sourceIp);
  record.sourcePort = sourcePort;
  if (listener != nullptr) {
    record.listener.assign(*listener);
  } else {
    record.listener.clear();
  }
  record.version = trap.version;
  record.inform = trap.pduKind == Trap::Inform;
  trapOidOf(trap, record.trapOid);
  if (trap.version == 1) {
    record.agentAddress.assign(trap.agentAddress);
  } else {
    record.agentAddress.clear();
  }
  record.uptime = trap.uptime;
  record.devId = out.devId;
  record.devType = out.known ? out.devType : 0;
  record.reason = out.reason;
  record.detail.assign(out.detail);
  // A negative refusedAlarmId adds no prefix. Id 12 with detail "x" gives "alarm 12: x", and with
  // no detail "alarm 12".
  if (out.reason == TrapReason::RecordRefused && out.refusedAlarmId >= 0) {
    record.detail.insert(0, "alarm " + std::to_string(out.refusedAlarmId) + (out.detail.empty() ? "" : ": "));
  }
  record.alarmCount = out.alarms;
  // appendVarbindsText only appends, so the previous trap's text has to go first.
  record.varbinds.clear();
  appendVarbindsText(trap, record.varbinds);
}

// `out` must not be trap.trapOid itself, as it is cleared before that is read.
void trapOidOf(const Trap& trap, std::string& out) {
  out.clear();
  if (trap.version != 1) {
    out.append(trap.trapOid);
    return;
  }
  // For SNMPv1 trapOid holds the enterprise: 1.3.6.1.4.1.99999 with specific 5 becomes
  // 1.3.6.1.4.1.99999.0.5.
  if (trap.generic == 6) {
    out.append(trap.trapOid).append(".0.");
    fmapp::appendDecimal(out, trap.specific);
  } else {
    out.append("1.3.6.1.6.3.1.1.5.");
    // Generic traps count from 0 but their OIDs from 1: linkDown, generic 2, ends in .3.
    fmapp::appendDecimal(out, trap.generic + 1);
  }
}

void appendVarbindsText(const Trap& trap, std::string& out) {
  for (const Varbind& v : trap.varbinds) {
    // Tests `out`, not the loop position, so text already there is also parted from the first
    // varbind.
    if (!out.empty()) out += '\n';
    out.append(v.oid).append(" = ");
    switch (v.type) {
      case Varbind::Integer:
        out += "INTEGER: ";
        fmapp::appendDecimal(out, v.number);
        break;
      case Varbind::Unsigned:
        out += "Unsigned32: ";
        fmapp::appendDecimal(out, static_cast<unsigned long long>(v.number));
        break;
      case Varbind::Counter64:
        out += "Counter64: ";
        // The number is held signed; the cast restores values from 2^63 up, so a stored -1 prints
        // as 18446744073709551615.
        fmapp::appendDecimal(out, static_cast<unsigned long long>(v.number));
        break;
      case Varbind::TimeTicks:
        out += "Timeticks: ";
        fmapp::appendDecimal(out, static_cast<unsigned long long>(v.number));
        break;
      case Varbind::OctetString: appendString(out, v.text); break;
      case Varbind::Oid: out.append("OID: ").append(v.text); break;
      case Varbind::IpAddress: out.append("IpAddress: ").append(v.text); break;
      case Varbind::Null: out += "NULL"; break;
      case Varbind::Other: out += "Other"; break;
    }
  }
}

}  // namespace fmrecv
