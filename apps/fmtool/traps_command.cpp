// fmtool traps: the trap records fm_trapreceiver kept (tbl_trap), newest last, filtered by time,
// sender and reason; OIDs named where MIBDIRS or MIBS name MIB files.
#include "traps_command.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fm_apps/text.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "diagnostics.h"
#include "oid_names.h"
#include "trap_record.h"

namespace fmtool {

namespace {

// --since: "YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD" in the server's local time, or a time back from
// now, "N" followed by s, m, h or d. Milliseconds since 1970; false for anything else.
bool sinceMs(const std::string& text, long long now, long long& ms) {
  // A date ends in a digit, so a last letter of s, m, h or d is enough to tell the two forms
  // apart.
  if (!text.empty() && std::string("smhd").find(text.back()) != std::string::npos) {
    long long n = 0;
    if (!fmapp::parseInteger(text.substr(0, text.size() - 1), 0, 100LL * 365 * 86400, n)) return false;
    const long long unit = text.back() == 's' ? 1 : text.back() == 'm' ? 60 : text.back() == 'h' ? 3600 : 86400;
    // Divides the limit rather than multiplying n, so the product cannot overflow. For days the
    // limit is 36500, so "36501d" is refused.
    if (n > 100LL * 365 * 86400 / unit) return false;
    // "2h" gives now minus 7200 seconds, in milliseconds. A reach back beyond 1970 gives a
    // negative time, which cmdTraps treats as no time filter.
    ms = (now - n * unit) * 1000;
    return true;
  }
  // The time of day starts at zero, so a date alone means local midnight.
  unsigned y, mo, d, h = 0, mi = 0, s = 0;
  char tail;
  // tail catches anything after the seconds: it raises the count to 7, which is refused.
  const int got = std::sscanf(text.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail);
  if (got != 3 && got != 6) return false;
  // Three fields also match "2024-01-05x" or "2024-1-5"; the length of exactly 10 rules both out.
  if (got == 3 && text.size() != 10) return false;
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return false;
  std::tm local{};
  local.tm_year = static_cast<int>(y) - 1900;
  local.tm_mon = static_cast<int>(mo) - 1;
  local.tm_mday = static_cast<int>(d);
  local.tm_hour = static_cast<int>(h);
  local.tm_min = static_cast<int>(mi);
  local.tm_sec = static_cast<int>(s);
  // Lets mktime work out whether daylight saving time applies on that date.
  local.tm_isdst = -1;
  const std::time_t t = std::mktime(&local);
  if (t == static_cast<std::time_t>(-1)) return false;
  ms = static_cast<long long>(t) * 1000;
  return true;
}

// A sender as the receiver stores it: numeric, an IPv4-mapped IPv6 address as IPv4.
bool senderAddress(const std::string& text, std::string& out) {
  // Sixteen bytes hold either family; an IPv4 address fills the first four.
  unsigned char bytes[16];
  char buffer[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) {
    // Written back from the binary form, so that different spellings of one address compare equal
    // as text in the query.
    out = inet_ntop(AF_INET, bytes, buffer, sizeof buffer);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(kMapped, kMapped + 12, bytes)) {
    out = inet_ntop(AF_INET, bytes + 12, buffer, sizeof buffer);
  } else {
    out = inet_ntop(AF_INET6, bytes, buffer, sizeof buffer);
  }
  return true;
}

// A text from the database as a terminal shows it safely: control characters as '?'.
std::string printable(std::string text) {
  for (char& c : text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and turn into
    // '?', which would spoil UTF-8 text. A newline is replaced too, so text of several lines must
    // be split first.
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) c = '?';
  }
  return text;
}

std::string named(const std::string& oid) {
  // An empty name means the OID is not known; it is then shown bare.
  const std::string name = fmrecv::oidName(oid);
  return name.empty() ? oid : oid + " (" + name + ")";
}

std::string versionText(long v) { return v == 1 ? "v1" : v == 2 ? "v2c" : v == 3 ? "v3" : std::to_string(v); }

}  // namespace

int cmdTraps(const std::vector<std::string>& args) {
  // -1 stands for no time filter. The limit applies even when --limit is not given.
  long long limit = 100, fromMs = -1;
  std::string sender, reason;
  const long long now = static_cast<long long>(std::time(nullptr));
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The name is checked first, so a mistyped last option is called unknown rather than short of
    // a value.
    if (a != "--since" && a != "--from" && a != "--reason" && a != "--limit") return usage("traps: unknown option " + a);
    if (i + 1 == args.size()) return usage("traps: " + a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--since" && !sinceMs(v, now, fromMs)) {
      return usage("traps: --since takes 'YYYY-MM-DD HH:MM:SS', YYYY-MM-DD or N followed by s, m, h or d");
    }
    if (a == "--from" && !senderAddress(v, sender)) return usage("traps: --from takes a numeric IP address");
    if (a == "--reason") {
      // Just receives the result of the check; the query compares the name as typed.
      fmrecv::TrapReason r;
      if (!fmrecv::trapReasonFromName(v, r)) {
        return usage("traps: --reason is unknown_device, no_plugin, no_alarm, record_refused or alarms");
      }
      reason = v;
    }
    if (a == "--limit" && !fmapp::parseInteger(v, 1, 1000000, limit)) return usage("traps: --limit takes 1..1000000");
  }
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fmtool: OVIX_ROOT is not set\n");
    return kRefused;
  }
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  // Opens a pool just when there is none yet.
  if (db->GetDBPool() == nullptr && db->Init(1) != Ovixfmdb::FMDB_SUCCESS) {
    std::fprintf(stderr, "fmtool: cannot open the alarm database (see the run log)\n");
    return kRefused;
  }
  // Only fixed texts go into the statement; every value is bound.
  std::string where;
  // The order of these conditions must match the order of the bind calls below, since the
  // placeholders are numbered by position.
  if (fromMs >= 0) where += " and ReceivedAt >= ?";
  if (!sender.empty()) where += " and SourceIP = ?";
  if (!reason.empty()) where += " and Reason = ?";
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    // The inner select takes the newest rows, the outer one turns them round. With records 5, 6
    // and 7 and a limit of 2, it picks 7 and 6 and prints 6, then 7.
    SACommand cmd(tx.getConn()->connection(),
                  "select TrapSeq, ReceivedAt, SourceIP, SourcePort, Listener, Version, PduType, Principal, TrapOID, "
                  "AgentAddress, Uptime, DevID, DevType, Reason, Detail, AlarmCount, Varbinds from (select * from " +
                      Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_trap where 1 = 1" + where +
                      " order by TrapSeq desc limit ?) newest order by TrapSeq");
    // Moves on just for filters in use: with --from alone the sender is 1 and the limit 2.
    int position = 1;
    if (fromMs >= 0) cmd.bind(position++, fromMs);
    if (!sender.empty()) cmd.bind(position++, sender);
    if (!reason.empty()) cmd.bind(position++, reason);
    cmd.bind(position, limit);
    cmd.Execute();
    std::printf("%-8s %-23s %-22s %-4s %-6s %-14s %-8s %s\n", "TrapSeq", "Received", "Sender", "Ver", "PDU", "Reason",
                "Device", "TrapOID");
    int rows = 0;
    while (cmd.isResultSet() && cmd.FetchNext()) {
      // Milliseconds since 1970, split for printing: 1700000000123 becomes second 1700000000 and
      // ".123".
      const long long at = cmd.Field("ReceivedAt").asLong();
      std::string when;
      DalvTools::CalendarToString(static_cast<long>(at / 1000), when);
      char millis[8];
      std::snprintf(millis, sizeof millis, ".%03lld", at % 1000);
      const std::string from = cmd.Field("SourceIP").asString() + ":" + std::to_string(cmd.Field("SourcePort").asLong());
      const long dev = cmd.Field("DevID").asLong();
      // Device 0 is shown as "-"; others as id/type.
      const std::string device = dev == 0 ? "-" : std::to_string(dev) + "/" + std::to_string(cmd.Field("DevType").asLong());
      std::printf("%-8ld %-23s %-22s %-4s %-6s %-14s %-8s %s\n", cmd.Field("TrapSeq").asLong(), (when + millis).c_str(),
                  from.c_str(), versionText(cmd.Field("Version").asLong()).c_str(),
                  cmd.Field("PduType").asString().c_str(), cmd.Field("Reason").asString().c_str(), device.c_str(),
                  printable(named(cmd.Field("TrapOID").asString())).c_str());
      // The second line of a record; agent, alarm count and detail are added just when there is
      // something to show.
      std::string about = "listener " + cmd.Field("Listener").asString() + ", " + cmd.Field("Principal").asString() +
                          ", uptime " + std::to_string(cmd.Field("Uptime").asLong());
      if (!cmd.Field("AgentAddress").asString().empty()) about += ", agent " + cmd.Field("AgentAddress").asString();
      if (cmd.Field("AlarmCount").asLong() > 0) about += ", " + std::to_string(cmd.Field("AlarmCount").asLong()) + " alarm(s)";
      if (!cmd.Field("Detail").asString().empty()) about += ", " + cmd.Field("Detail").asString();
      std::printf("         %s\n", printable(about).c_str());
      const std::string binds = fmrecv::withOidNames(cmd.Field("Varbinds").asString());
      // Splits at newlines before printable() would replace them. A last line without a newline
      // ends at the size of the text, and line then passes it and stops the loop.
      for (std::size_t line = 0; line < binds.size();) {
        std::size_t end = binds.find('\n', line);
        if (end == std::string::npos) end = binds.size();
        std::printf("         %s\n", printable(binds.substr(line, end - line)).c_str());
        line = end + 1;
      }
      ++rows;
    }
    std::printf("%d trap record(s)\n", rows);
    return kOk;
  } catch (const SAException& e) {
    // Rows printed before the error stay on standard output; the missing total and the kRefused
    // result mark the list as incomplete.
    std::fprintf(stderr, "fmtool: %s\n", e.ErrText().c_str());
    return kRefused;
  }
}

}  // namespace fmtool
