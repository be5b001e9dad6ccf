// The receiver's settings: the table of keys, reading trapreceiver.cfg, and the check of every
// file a start reads.
#include "settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>

#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "journal.h"
#include "receiver_identity.h"
#include "listeners.h"
#include "metrics.h"
#include "snmpv3.h"

namespace fmrecv {

namespace {

using fmapp::trimmed;
using R = ReceiverSettings;

// Base of the rows with limits: number() and bytes() build on it and add the one member pointer
// their kind uses. The first five fields are set by position, so their order here must stay that
// of SettingKey.
SettingKey ranged(const char* name, SettingKind kind, long long low, long long high, const char* defaultValue,
                  OnReload onReload, const char* meaning) {
  SettingKey k{name, kind, defaultValue, onReload, meaning};
  k.low = low;
  k.high = high;
  return k;
}

// A Number row. The value ends up in an int, so `high` must fit one; the largest in the table, 1
// << 30, does (1073741824 against 2147483647).
SettingKey number(const char* name, long long low, long long high, int R::*member, const char* defaultValue,
                  OnReload onReload, const char* meaning) {
  SettingKey k = ranged(name, SettingKind::Number, low, high, defaultValue, onReload, meaning);
  k.number = member;
  return k;
}

// A row for the kinds kept as a string, also the base of choice(). `whenEmpty` serves the README
// table and may stay null; whether an empty value is accepted is decided by the kind in
// applySetting().
SettingKey text(const char* name, SettingKind kind, std::string R::*member, const char* defaultValue,
                OnReload onReload, const char* meaning, const char* whenEmpty = nullptr) {
  SettingKey k{name, kind, defaultValue, onReload, meaning};
  k.text = member;
  k.whenEmpty = whenEmpty;
  return k;
}

// `choices` must list the allowed texts with no blanks around the bars: choiceOf() compares whole
// items, and the matching item is what gets stored.
SettingKey choice(const char* name, const char* choices, std::string R::*member, const char* defaultValue,
                  OnReload onReload, const char* meaning) {
  SettingKey k = text(name, SettingKind::Choice, member, defaultValue, onReload, meaning);
  k.choices = choices;
  return k;
}

// A Bytes row. The limits are signed and the member is unsigned, so `low` must not be negative, or
// applySetting() could cast a negative count to a huge one.
SettingKey bytes(const char* name, long long low, long long high, std::uint64_t R::*member, const char* defaultValue,
                 OnReload onReload, const char* meaning) {
  SettingKey k = ranged(name, SettingKind::Bytes, low, high, defaultValue, onReload, meaning);
  k.bytes = member;
  return k;
}

constexpr OnReload kApplies = OnReload::Applies;
constexpr OnReload kNextStart = OnReload::NextStart;

// The line number travels with the value so that loadSettingsFile() can name the line of an
// unknown key.
struct Entry {
  std::string value;
  int line;
};

// The KEY=VALUE lines of `file` as OvixGetRegString reads them: blanks trimmed, '#' comments,
// the first line of a key wins. False when the file cannot be read (errno kept).
bool readEntries(const std::string& file, std::vector<std::pair<std::string, Entry>>& ordered,
                 std::vector<std::string>& warnings) {
  std::ifstream in(file);
  if (!in) return false;
  // Maps a key to the line of its first occurrence, for the check and the text of the warning.
  // `ordered` keeps the order of the file, so reports follow it too.
  std::map<std::string, int> seen;
  std::string line;
  // Blank lines and comments count as well, since the increment also runs after a `continue`; the
  // numbers match those of an editor.
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string t = trimmed(line);
    // '#' starts a comment only as the first non-blank character: `KEY=1 # x` has the value `1 #
    // x`.
    if (t.empty() || t[0] == '#') continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
      warnings.push_back(file + ": line " + std::to_string(number) + " is no KEY=VALUE line, ignored: " + t);
      continue;
    }
    // The first '=' splits, so `A=b=c` is key `A` with value `b=c`. An empty value is still an
    // entry and goes through its key's check: an error for JOURNAL, a valid setting for LISTEN.
    const std::string key = trimmed(t.substr(0, eq));
    auto first = seen.find(key);
    if (first != seen.end()) {
      warnings.push_back(file + ": " + key + " repeated on line " + std::to_string(number) + ", line " +
                         std::to_string(first->second) + " is used");
      continue;
    }
    seen.emplace(key, number);
    ordered.emplace_back(key, Entry{trimmed(t.substr(eq + 1)), number});
  }
  return true;
}

// Passes the whole range of long long, so the caller compares with its own limits and can tell
// "not a number" from "out of range".
bool parseNumber(const std::string& text, long long& out) {
  return fmapp::parseInteger(text, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max(), out);
}

bool sameLetters(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower() is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The texts of a '|'-separated list of choices.
std::vector<std::string> choiceList(const char* choices) {
  std::vector<std::string> out;
  const std::string all = choices;
  // For `source|agent` (12 characters) the first bar is at 6 and gives `source`; from 7 no bar is
  // found, the end 12 stands in and gives `agent`; then `at` is 13 and the loop ends. With `<=`, a
  // list ending in a bar yields a last empty item.
  for (std::size_t at = 0; at <= all.size();) {
    const std::size_t bar = std::min(all.find('|', at), all.size());
    out.push_back(all.substr(at, bar - at));
    at = bar + 1;
  }
  return out;
}

// The choice `value` names, as the table spells it; "" when none.
std::string choiceOf(const char* choices, const std::string& value) {
  for (const std::string& one : choiceList(choices)) {
    if (sameLetters(one, value)) return one;
  }
  // The empty string can mean "none" because no row of the table lists an empty choice.
  return std::string();
}

std::string range(const SettingKey& k) { return std::to_string(k.low) + ".." + std::to_string(k.high); }

// Gives "" when VokGetConfPath() returns 0. Callers must expect that: trapPortFromVok() refuses
// it, while loadSettingsFile() treats it like a file that does not exist.
std::string confFile(const char* name) {
  std::string conf;
  if (VokGetConfPath(conf) == 0) return std::string();
  return conf + "/" + name;
}

}  // namespace

// The one definition of every key. A new key is a row here and a member of ReceiverSettings.
const std::vector<SettingKey>& settingKeys() {
  // Built at the first call and then constant, so settings objects can be made at any time and the
  // pointers findSettingKey() returns stay valid. Row order is the order of the README table and
  // of the restart list of takeReloadable().
  static const std::vector<SettingKey> keys = {
      text("BIND_ADDRESS", SettingKind::Address, &R::bindAddress, "127.0.0.1", kNextStart,
           "address the trap socket binds when `LISTEN` is empty"),
      number("RCVBUF_BYTES", 4096, 1 << 30, &R::receiveBufferBytes, "16777216", kApplies,
             "socket receive buffer (`SO_RCVBUF`; `SO_RCVBUFFORCE` as root, else at most `net.core.rmem_max`)"),
      number("STATS_INTERVAL_S", 0, 86400, &R::statsIntervalSeconds, "10", kApplies,
             "seconds between counter lines, 0 off"),
      text("COMMUNITIES", SettingKind::List, &R::communities, "public", kApplies, "accepted communities"),
      text("RELOAD_SCRIPT", SettingKind::Text, &R::reloadScript, "", kApplies,
           "the text given to the plug-ins' `reloadParserScript` on SIGHUP"),
      number("ALARM_LOG_LEVEL", 0, 3, &R::alarmLogLevel, "2", kApplies,
             "run-log level of the per-alarm line; 1 writes it through at once, 0 not at all"),
      number("LOG_LINES_PER_S", 0, 1000000, &R::logLinesPerSecond, "10", kApplies,
             "repeated lines written per reason and second, 0 unlimited"),
      text("METRICS_LISTEN", SettingKind::MetricsAddress, &R::metricsListen, "", kNextStart,
           "address of the Prometheus `/metrics` endpoint (see \"Metrics\")", "off"),
      text("LISTEN", SettingKind::Listeners, &R::listen, "", kNextStart, "see \"Listeners and SNMPv3\"",
           "`BIND_ADDRESS` and the trap port"),
      choice("V1_DEVICE_ADDRESS", "source|agent", &R::v1DeviceAddress, "source", kApplies,
             "how an SNMPv1 trap's device is looked up"),
      choice("MIN_SECURITY_LEVEL", "noAuthNoPriv|authNoPriv|authPriv", &R::minSecurityLevel, "authNoPriv", kApplies,
             "lowest SNMPv3 security level accepted"),
      text("ENGINE_ID", SettingKind::EngineId, &R::engineId, "", kNextStart, "the receiver's own SNMPv3 engine id",
           "made once, kept in the root"),
      number("RECEIVE_WORKERS", 1, 64, &R::receiveWorkers, "1", kNextStart,
             "threads that receive, decode and dispatch (see \"Listeners and SNMPv3\")"),
      text("RECEIVER_ID", SettingKind::Identity, &R::receiverId, "", kNextStart,
           "this receiver's identity in `tbl_alarm` (see \"Journal and delivery\")",
           "the id kept in the spool directory"),
      number("SPOOL_SYNC_MS", 0, 10000, &R::spoolSyncMs, "10", kNextStart, "longest time between two journal commits"),
      bytes("SPOOL_MAX_BYTES", 1 << 20, 1ll << 50, &R::spoolMaxBytes, "1073741824", kNextStart,
            "bound of the alarms the journal holds"),
      choice("JOURNAL", "on|off", &R::journal, "on", kNextStart, "`off`: alarms held in memory only, for measurements"),
      number("DELIVERY_CONNECTIONS", 1, 32, &R::deliveryConnections, "1", kNextStart,
             "connections the delivery writes to PostgreSQL with, each device's alarms always on the same one "
             "(SQLite: one; see \"Journal and delivery\")"),
      number("DEVICE_REFRESH_S", 0, 86400, &R::deviceRefreshSeconds, "60", kApplies,
             "seconds between two reads of the device snapshot from the database, 0: at start and on SIGHUP only (see "
             "\"Devices, NE zones and the spool\")"),
      choice("TRAP_LOG", "unmatched|all|off", &R::trapLog, "unmatched", kApplies,
             "trap records in `tbl_trap`: of every trap that made no alarm, of every trap, or none (see \"Trap "
             "records\")"),
  };
  return keys;
}

// Defaults take the same path as values from the file, so each default must pass its own row's
// check. A refused one would go unnoticed here and leave a numeric member without a value, as
// those have no initializer.
ReceiverSettings::ReceiverSettings() {
  for (const SettingKey& k : settingKeys()) {
    std::string ignored;
    applySetting(k, k.defaultValue, *this, ignored);
  }
}

const SettingKey* findSettingKey(const std::string& name) {
  for (const SettingKey& k : settingKeys()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

// One switch checks by kind. Number and Bytes store and return on their own; the string kinds
// `break` to the shared store at the end. Each refusal returns before a store, which is what keeps
// `out` unchanged on failure.
bool applySetting(const SettingKey& k, const std::string& value, ReceiverSettings& out, std::string& why) {
  std::string stored = value;
  switch (k.kind) {
    case SettingKind::Number: {
      long long v = 0;
      if (!parseNumber(value, v)) {
        why = "not a number (expected " + range(k) + ")";
        return false;
      }
      if (v < k.low || v > k.high) {
        why = "out of range (expected " + range(k) + ")";
        return false;
      }
      // Cannot truncate: the value is within the row's limits, and those fit an int.
      out.*k.number = static_cast<int>(v);
      return true;
    }
    case SettingKind::Bytes: {
      long long v = 0;
      if (!parseNumber(value, v) || v < k.low || v > k.high) {
        why = "not a byte count in " + range(k);
        return false;
      }
      out.*k.bytes = static_cast<std::uint64_t>(v);
      return true;
    }
    case SettingKind::Choice:
      // Stores the table's spelling, not the user's: `ON` becomes `on`. Other code can then
      // compare exactly, and a mere change of letter case is no change to takeReloadable().
      stored = choiceOf(k.choices, value);
      if (stored.empty()) {
        why = std::string("not one of ") + k.choices;
        return false;
      }
      break;
    case SettingKind::Address: {
      // Sized for the larger IPv6 form, so it holds the result of either call. The bytes are
      // thrown away; the text is what is stored.
      unsigned char probe[sizeof(in6_addr)];
      if (inet_pton(AF_INET, value.c_str(), probe) != 1 && inet_pton(AF_INET6, value.c_str(), probe) != 1) {
        why = "not a numeric IPv4 or IPv6 address";
        return false;
      }
      break;
    }
    case SettingKind::Listeners: {
      std::vector<ListenAddress> addresses;
      // Parsed only to check it. The list is dropped, and checkConfiguration() builds the
      // addresses again together with the bind address.
      if (!value.empty() && !parseListen(value, addresses, why)) return false;
      break;
    }
    case SettingKind::MetricsAddress: {
      std::string host;
      int port = 0;
      if (!value.empty() && !parseListenAddress(value, host, port, why)) {
        // The parser names the key and value itself, as the metrics' own start does.
        const std::string named = std::string(k.name) + "=" + value + ": ";
        // Callers put file, key and value in front of `why` themselves, so the parser's own
        // `METRICS_LISTEN=<value>: ` is cut off; left in, the message would state both twice. The
        // comparison leaves any other text as it is.
        if (why.compare(0, named.size(), named) == 0) why.erase(0, named.size());
        return false;
      }
      break;
    }
    case SettingKind::EngineId: {
      std::vector<unsigned char> id;
      if (!value.empty() && !parseEngineId(value, id, why)) return false;
      break;
    }
    case SettingKind::Identity:
      if (!value.empty() && !validReceiverId(value)) {
        why = "not 1 to 64 letters, digits, '.', '_' or '-'";
        return false;
      }
      break;
    case SettingKind::List:
      if (fmapp::splitList(value).empty()) {
        why = "empty (at least one item is needed)";
        return false;
      }
      break;
    case SettingKind::Text:
      break;
  }
  // Reached by the string kinds alone. For Number and Bytes `k.text` is null, so a new kind must
  // either set it in its row or return from its case.
  out.*k.text = stored;
  return true;
}

// The inverse of applySetting(): the text it gives can be read back by the same row.
// takeReloadable() uses it to compare and copy members of three types in one way.
std::string settingText(const SettingKey& k, const ReceiverSettings& s) {
  switch (k.kind) {
    case SettingKind::Number: return std::to_string(s.*k.number);
    case SettingKind::Bytes: return std::to_string(s.*k.bytes);
    default: return s.*k.text;
  }
}

// Walks the table, so what is no key, such as `port`, is left alone. Both sides are compared as
// text, and equal values are skipped without looking at their reload rule.
std::vector<std::string> takeReloadable(const ReceiverSettings& fresh, ReceiverSettings& running) {
  std::vector<std::string> restart;
  for (const SettingKey& k : settingKeys()) {
    const std::string now = settingText(k, fresh);
    if (now == settingText(k, running)) continue;
    // `running` keeps its old value, so each later reload reports the key again until a restart,
    // or until the file is set back.
    if (k.onReload == OnReload::NextStart) {
      restart.push_back(k.name);
      continue;
    }
    std::string ignored;
    applySetting(k, now, running, ignored);
  }
  return restart;
}

std::string settingsTableMarkdown() {
  std::string out =
      "| Key | Kind | Range | Default | On SIGHUP | Meaning |\n"
      "|---|---|---|---|---|---|\n";
  for (const SettingKey& k : settingKeys()) {
    // `limits` stays empty for the kinds without a range, which leaves that cell of the table
    // blank.
    std::string kind, limits;
    switch (k.kind) {
      case SettingKind::Number: kind = "number"; limits = range(k); break;
      case SettingKind::Bytes: kind = "byte count"; limits = range(k); break;
      case SettingKind::Choice: {
        const std::vector<std::string> all = choiceList(k.choices);
        for (std::size_t i = 0; i < all.size(); ++i) {
          // Puts " or " before the last choice and commas before the others: `unmatched`, `all` or
          // `off`.
          if (i > 0) kind += i + 1 == all.size() ? " or " : ", ";
          kind += "`" + all[i] + "`";
        }
        break;
      }
      case SettingKind::Address: kind = "numeric IPv4 or IPv6 address"; break;
      case SettingKind::Listeners: kind = "listeners, comma-separated"; break;
      case SettingKind::MetricsAddress: kind = "`IPv4:port` or `[IPv6]:port`"; break;
      case SettingKind::EngineId: kind = "hexadecimal, 5 to 32 bytes"; break;
      case SettingKind::Identity: kind = "1 to 64 letters, digits, `.`, `_`, `-`"; break;
      case SettingKind::List: kind = "comma-separated list, not empty"; break;
      case SettingKind::Text: kind = "text"; break;
    }
    // A default that is not empty is shown as code; an empty one is explained by `whenEmpty` where
    // the row has it. These texts and `meaning` go into a table cell unescaped, so they must not
    // contain a '|'.
    const std::string shown = k.defaultValue[0] != '\0' ? "`" + std::string(k.defaultValue) + "`"
                              : k.whenEmpty != nullptr  ? "empty: " + std::string(k.whenEmpty)
                                                        : std::string("empty");
    out += "| `" + std::string(k.name) + "` | " + kind + " | " + limits + " | " + shown + " | " +
           (k.onReload == OnReload::Applies ? "applies" : "next start") + " | " + k.meaning + " |\n";
  }
  return out;
}

// Goes on after a wrong value, so one run reports every bad key of the file. A refused key keeps
// what `out` held before, which for a fresh object is the default.
void loadSettingsFile(const std::string& file, ReceiverSettings& out, SettingsReport& report) {
  std::vector<std::pair<std::string, Entry>> entries;
  if (!readEntries(file, entries, report.warnings)) {
    struct stat st {};
    // Separates a missing file, which is fine, from one that exists but cannot be opened. If
    // stat() works, the error text comes from the failed open; if it fails with anything but
    // ENOENT, from stat(). The empty path of a missing install root also gives ENOENT, so the
    // defaults stay.
    if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) {
      report.errors.push_back(file + ": cannot be read: " + std::strerror(errno));
    }
    return;
  }
  for (const auto& e : entries) {
    const SettingKey* key = findSettingKey(e.first);
    if (key == nullptr) {
      report.warnings.push_back(file + ": unknown key " + e.first + " on line " + std::to_string(e.second.line) +
                                ", ignored");
      continue;
    }
    std::string why;
    if (!applySetting(*key, e.second.value, out, why)) {
      report.errors.push_back(file + ": " + e.first + "=" + e.second.value + ": " + why);
    }
  }
}

std::string settingsFile() { return confFile("trapreceiver.cfg"); }

// The order gives the command line the last word. It does not undo an error of the file: a wrong
// LISTEN there is still reported when --listen is given.
void readSettings(const SettingOverrides& overrides, ReceiverSettings& out, SettingsReport& report) {
  loadSettingsFile(settingsFile(), out, report);
  // The lookup is dereferenced without a test, so `key` must be a row of the table, as the two
  // names below are.
  const auto option = [&](const char* name, const char* key, const std::string& value) {
    std::string why;
    if (!value.empty() && !applySetting(*findSettingKey(key), value, out, why)) {
      report.errors.push_back(std::string(name) + " " + value + ": " + why);
    }
  };
  option("--bind", "BIND_ADDRESS", overrides.bindAddress);
  option("--listen", "LISTEN", overrides.listen);
  if (overrides.port > 0) out.port = overrides.port;
  // 0 is a real value here (counter lines off), so "not given" is -1; for the port above, 0 can
  // mean "not given".
  if (overrides.statsIntervalSeconds >= 0) out.statsIntervalSeconds = overrides.statsIntervalSeconds;
}

// The steps build on each other: the settings must be valid before the listeners are worked out,
// and the listeners tell whether a trap port is needed. Errors of single keys are collected; after
// that the first failing step ends the check.
void checkConfiguration(const SettingOverrides& overrides, ReceiverSettings& out, SettingsReport& report) {
  readSettings(overrides, out, report);
  if (!report.ok()) return;

  std::string why;
  std::vector<ListenAddress> addresses;
  if (!listenAddresses(out.listen, out.bindAddress, addresses, why)) {
    report.errors.push_back(why);
    return;
  }
  bool needPort = false;
  // A negative port marks a listener that names none and takes the common trap port.
  for (const ListenAddress& a : addresses) needPort = needPort || a.port < 0;
  // vok.cfg is read only if a listener needs the port and --port gave none, so a root without that
  // line can still start when each listener states its own.
  if (needPort && out.port == 0 && !trapPortFromVok(out.port, why)) {
    report.errors.push_back(why);
    return;
  }
  if (!checkDatabaseSettings(why)) {
    report.errors.push_back(why);
    return;
  }
  std::string root;
  VokGetRootPath(root);
  if (!checkUsers(confFile("snmpusers.cfg"), snmpStateDirectory(root), out.engineId, why)) report.errors.push_back(why);
}

// Uses the same reader as trapreceiver.cfg, so the first NMReceiveTrapPort line wins. Warnings
// about other lines are dropped, and `port` is written only on success.
bool trapPortFromVok(int& port, std::string& why) {
  const std::string file = confFile("vok.cfg");
  if (file.empty()) {
    why = "no install root (OVIX_ROOT) for vok.cfg";
    return false;
  }
  std::vector<std::pair<std::string, Entry>> entries;
  std::vector<std::string> ignored;
  if (!readEntries(file, entries, ignored)) {
    why = file + ": cannot be read: " + std::strerror(errno) + " (NMReceiveTrapPort there, or --port, sets the trap port)";
    return false;
  }
  for (const auto& e : entries) {
    if (e.first != "NMReceiveTrapPort") continue;
    long long v = 0;
    if (!parseNumber(e.second.value, v) || v < 1 || v > 65535) {
      why = file + ": NMReceiveTrapPort=" + e.second.value + ": not a port number (expected 1..65535)";
      return false;
    }
    port = static_cast<int>(v);
    return true;
  }
  why = file + ": no NMReceiveTrapPort line (the trap port; or pass --port)";
  return false;
}

// Needed because DB_URL is quoted in error texts. After the scheme, `user:pw@host` becomes
// `user:***@host`; a text without "://" is returned as it is.
std::string withoutPassword(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t at = url.find('@', scheme + 3);
  const std::size_t colon = url.find(':', scheme + 3);
  // A ':' counts as the start of a password only before the '@'. In `user@host:5432` it comes
  // after and belongs to the port; in `host:5432` there is no '@' at all.
  if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool checkDatabaseSettings(std::string& why) {
  const std::string file = Ovixfmdb::DBSettings::configFile();
  Ovixfmdb::DBSettings db;
  if (!Ovixfmdb::DBSettings::load(file, db, why)) {
    struct stat st {};
    // If the file cannot even be found, the system's reason replaces the loader's text.
    if (!file.empty() && ::stat(file.c_str(), &st) != 0) why = file + ": cannot be read: " + std::strerror(errno);
    return false;
  }
  const std::string shown = file + ": DB_URL=" + withoutPassword(db.url);
  if (db.url.compare(0, 7, "sqlite:") == 0) {
    std::string path = db.url.substr(7);
    if (path.empty()) {
      why = shown + ": names no SQLite file";
      return false;
    }
    // A path without a leading '/' is taken from the install root. The two are joined without a
    // separator, so the root must end in '/'.
    if (path[0] != '/') {
      std::string root;
      VokGetRootPath(root);
      path = root + path;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      why = shown + ": SQLite file " + path + ": " + std::strerror(errno) + " (make it with fmdb-init)";
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      why = shown + ": SQLite file " + path + " is no regular file";
      return false;
    }
    return true;
  }
  // For PostgreSQL only the scheme is checked here; whether the server answers shows when a
  // connection is made.
  if (db.url.compare(0, 13, "postgresql://") == 0 || db.url.compare(0, 11, "postgres://") == 0) return true;
  why = shown + ": unknown URL scheme (expected sqlite: or postgresql://)";
  return false;
}

}  // namespace fmrecv
