// Reading and checking the receiver's settings files.
#include "settings.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace fmrecv {

namespace {

SettingKey numberKey(const char* name, long long low, long long high, int ReceiverSettings::*member,
                     const char* meaning) {
  return SettingKey{name, SettingKind::Number, low, high, member, nullptr, meaning};
}

SettingKey textKey(const char* name, SettingKind kind, std::string ReceiverSettings::*member, const char* meaning) {
  return SettingKey{name, kind, 0, 0, nullptr, member, meaning};
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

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
  std::map<std::string, int> seen;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const std::size_t eq = t.find('=');
    if (eq == std::string::npos) {
      warnings.push_back(file + ": line " + std::to_string(number) + " is no KEY=VALUE line, ignored: " + t);
      continue;
    }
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

bool parseNumber(const std::string& text, long long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

bool oneOf(const char* choices, const std::string& value) {
  std::string all = std::string("|") + choices + "|";
  return value.find('|') == std::string::npos && all.find("|" + value + "|") != std::string::npos;
}

std::string range(const SettingKey& k) { return std::to_string(k.low) + ".." + std::to_string(k.high); }

// Checks one value; the text of the error names neither file nor key (the caller adds them).
bool apply(const SettingKey& k, const std::string& value, ReceiverSettings& out, std::string& why) {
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
      if (!oneOf(k.choices, value)) {
        why = std::string("not one of ") + k.choices;
        return false;
      }
      out.*k.text = value;
      return true;
    case SettingKind::Address: {
      in6_addr a6{};
      in_addr a4{};
      if (inet_pton(AF_INET, value.c_str(), &a4) != 1 && inet_pton(AF_INET6, value.c_str(), &a6) != 1) {
        why = "not a numeric IPv4 or IPv6 address";
        return false;
      }
      out.*k.text = value;
      return true;
    }
    case SettingKind::List:
      if (value.find_first_not_of(", \t") == std::string::npos) {
        why = "empty (at least one item is needed)";
        return false;
      }
      out.*k.text = value;
      return true;
    case SettingKind::Text:
      out.*k.text = value;
      return true;
  }
  return false;
}

std::string confFile(const char* name) {
  std::string conf;
  if (VokGetConfPath(conf) == 0) return std::string();
  return conf + "/" + name;
}

}  // namespace

const std::vector<SettingKey>& settingKeys() {
  static const std::vector<SettingKey> keys = {
      textKey("BIND_ADDRESS", SettingKind::Address, &ReceiverSettings::bindAddress, "address the trap socket binds"),
      numberKey("RCVBUF_BYTES", 4096, 1 << 30, &ReceiverSettings::receiveBufferBytes, "socket receive buffer (SO_RCVBUF)"),
      numberKey("STATS_INTERVAL_S", 0, 86400, &ReceiverSettings::statsIntervalSeconds, "seconds between counter lines, 0 off"),
      textKey("COMMUNITIES", SettingKind::List, &ReceiverSettings::communities, "accepted communities, comma-separated"),
      textKey("RELOAD_SCRIPT", SettingKind::Text, &ReceiverSettings::reloadScript, "text given to reloadParserScript"),
      numberKey("ALARM_LOG_LEVEL", 0, 3, &ReceiverSettings::alarmLogLevel, "run-log level of the per-alarm lines, 0 off"),
      numberKey("LOG_LINES_PER_S", 0, 1000000, &ReceiverSettings::logLinesPerSecond,
                "repeated lines written per reason and second, 0 unlimited"),
      textKey("METRICS_LISTEN", SettingKind::Text, &ReceiverSettings::metricsListen,
              "address:port of the Prometheus /metrics endpoint, off when empty"),
      textKey("LISTEN", SettingKind::Text, &ReceiverSettings::listen,
              "listeners: udp:HOST:PORT, udp6:[ADDRESS]:PORT, ... comma-separated"),
      textKey("V1_DEVICE_ADDRESS", SettingKind::Text, &ReceiverSettings::v1DeviceAddress,
              "device of an SNMPv1 trap by source or agent address"),
      textKey("MIN_SECURITY_LEVEL", SettingKind::Text, &ReceiverSettings::minSecurityLevel,
              "lowest SNMPv3 security level accepted"),
      textKey("ENGINE_ID", SettingKind::Text, &ReceiverSettings::engineId, "SNMPv3 engine id in hex"),
      numberKey("RECEIVE_WORKERS", 1, 64, &ReceiverSettings::receiveWorkers,
                "threads that receive, decode and dispatch (a change takes a restart)"),
      textKey("RECEIVER_ID", SettingKind::Text, &ReceiverSettings::receiverId,
              "this receiver's identity in tbl_alarm; empty: the id kept in the spool directory"),
      numberKey("SPOOL_SYNC_MS", 0, 10000, &ReceiverSettings::spoolSyncMs, "longest time between journal commits"),
      SettingKey{"SPOOL_MAX_BYTES", SettingKind::Bytes, 1 << 20, 1ll << 50, nullptr, nullptr,
                 "bound of the alarms the journal holds", &ReceiverSettings::spoolMaxBytes, nullptr},
      SettingKey{"JOURNAL", SettingKind::Choice, 0, 0, nullptr, &ReceiverSettings::journal,
                 "off: alarms held in memory only, for measurements", nullptr, "on|off"},
      numberKey("DEVICE_REFRESH_S", 0, 86400, &ReceiverSettings::deviceRefreshSeconds,
                "seconds between two reads of the devices and NE zones from the database, 0: at start and SIGHUP only"),
  };
  return keys;
}

void loadSettingsFile(const std::string& file, ReceiverSettings& out, SettingsReport& report) {
  std::vector<std::pair<std::string, Entry>> entries;
  if (!readEntries(file, entries, report.warnings)) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 || errno != ENOENT) {
      report.errors.push_back(file + ": cannot be read: " + std::strerror(errno));
    }
    return;
  }
  for (const auto& e : entries) {
    const SettingKey* key = nullptr;
    for (const SettingKey& k : settingKeys()) {
      if (e.first == k.name) key = &k;
    }
    if (key == nullptr) {
      report.warnings.push_back(file + ": unknown key " + e.first + " on line " + std::to_string(e.second.line) +
                                ", ignored");
      continue;
    }
    std::string why;
    if (!apply(*key, e.second.value, out, why)) {
      report.errors.push_back(file + ": " + e.first + "=" + e.second.value + ": " + why);
    }
  }
}

std::string settingsFile() { return confFile("trapreceiver.cfg"); }

ReceiverSettings ReceiverSettings::load() {
  ReceiverSettings s;
  const std::string file = settingsFile();
  if (file.empty()) return s;
  SettingsReport ignored;
  loadSettingsFile(file, s, ignored);
  return s;
}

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

std::string withoutPassword(const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t at = url.find('@', scheme + 3);
  const std::size_t colon = url.find(':', scheme + 3);
  if (at == std::string::npos || colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

bool checkDatabaseSettings(std::string& why) {
  const std::string file = Ovixfmdb::DBSettings::configFile();
  Ovixfmdb::DBSettings db;
  if (!Ovixfmdb::DBSettings::load(file, db, why)) {
    struct stat st {};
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
  if (db.url.compare(0, 13, "postgresql://") == 0 || db.url.compare(0, 11, "postgres://") == 0) return true;
  why = shown + ": unknown URL scheme (expected sqlite: or postgresql://)";
  return false;
}

}  // namespace fmrecv
