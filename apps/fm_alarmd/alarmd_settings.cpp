// fm_alarmd's settings file.
#include "alarmd_settings.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>

#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace fmalarm {

namespace {

using fmapp::trimmed;

// Both the numeric settings and the port of a listen address are read through here. Callers parse
// into a local and store it only on true, so a refused text leaves the setting as it was.
bool number(const std::string& text, long long low, long long high, long long& out) {
  return fmapp::parseInteger(text, low, high, out, fmapp::Sign::None);
}

// Each row sets exactly one of `wide` and `narrow`: the long long or the int member that takes the
// value. The loader tests `wide` first and otherwise writes through `narrow`.
struct NumberKey {
  const char* key;
  long long low;
  long long high;
  long long AlarmdSettings::*wide;
  int AlarmdSettings::*narrow;
};

// The upper bound of an int row must fit an int, because the loader casts without a further check;
// the largest here is 600000. A new numeric key needs a row here and its member in AlarmdSettings.
const NumberKey kNumbers[] = {
    {"BATCH_ALARMS", 1, 100000, nullptr, &AlarmdSettings::batchAlarms},
    {"POLL_MS", 10, 10000, nullptr, &AlarmdSettings::pollMs},
    {"HTTP_THREADS", 2, 256, nullptr, &AlarmdSettings::httpThreads},
    {"MAX_EVENT_STREAMS", 0, 255, nullptr, &AlarmdSettings::maxEventStreams},
    {"CHANGES_KEPT", 0, 1000000000, &AlarmdSettings::changesKept, nullptr},
    {"LOCK_RETRY_MS", 100, 4000, nullptr, &AlarmdSettings::lockRetryMs},
    {"DB_POOL", 1, 64, nullptr, &AlarmdSettings::dbPool},
    {"NOTIFY_BATCH", 1, 10000, nullptr, &AlarmdSettings::notifyBatch},
    {"NOTIFY_BACKLOG_MAX", 0, 1000000000, &AlarmdSettings::notifyBacklogMax, nullptr},
    {"NOTIFY_RETRY_MAX_MS", 100, 600000, nullptr, &AlarmdSettings::notifyRetryMaxMs},
};

}  // namespace

std::string alarmdSettingsFile() {
  std::string conf;
  if (VokGetConfPath(conf) == 0) return "";
  return conf + "/alarmd.cfg";
}

// `out` is written only after the last check, so a refused address leaves the caller's value, here
// the default, whole.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& why) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "expected [IPv6]:PORT";
      return false;
    }
    // For "[::1]:8163" the bracket closes at 4: the host is the 3 characters from 1, the port
    // starts at 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so "::1:8163" gives the host "::1" and reaches the message about
    // brackets below.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
      why = "expected ADDRESS:PORT";
      return false;
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  unsigned char buf[16];
  // inet_pton takes numeric addresses only, so no name is looked up. `buf` has the 16 bytes an
  // IPv6 address needs; its content is not used.
  const bool v4 = ::inet_pton(AF_INET, host.c_str(), buf) == 1;
  const bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
  if (!v4 && !v6) {
    why = "\"" + host + "\" is no numeric IPv4 or IPv6 address";
    return false;
  }
  if (v6 && text[0] != '[') {
    why = "an IPv6 address is written [ADDRESS]:PORT";
    return false;
  }
  long long p = 0;
  if (!number(port, 0, 65535, p)) {
    why = "\"" + port + "\" is no port (0..65535)";
    return false;
  }
  out.host = host;
  out.port = static_cast<int>(p);
  out.ipv6 = v6;
  return true;
}

std::string listenText(const ListenAddress& a) {
  return (a.ipv6 ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
}

void loadAlarmdSettings(const std::string& file, AlarmdSettings& s, SettingsReport& report) {
  std::ifstream in(file);
  if (!in) return;  // no file: every default
  std::set<std::string> seen;
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    const std::string t = trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) {
      report.warnings.push_back(file + ":" + std::to_string(lineNo) + ": not a KEY=VALUE line, ignored");
      continue;
    }
    const std::string key = trimmed(t.substr(0, eq));
    const std::string value = trimmed(t.substr(eq + 1));
    // The key is noted before its value is judged, so a later line does not replace a first value
    // that was refused.
    if (!seen.insert(key).second) {
      report.warnings.push_back(file + ": " + key + " is set again on line " + std::to_string(lineNo) +
                                "; the first value counts");
      continue;
    }
    if (key == "ALARMD_LISTEN") {
      std::string why;
      if (!parseListenAddress(value, s.listen, why)) report.errors.push_back(file + ": ALARMD_LISTEN=" + value + ": " + why);
      continue;
    }
    bool known = false;
    for (const NumberKey& k : kNumbers) {
      if (key != k.key) continue;
      known = true;
      long long v = 0;
      if (!number(value, k.low, k.high, v)) {
        report.errors.push_back(file + ": " + key + "=" + value + ": not a number (expected " + std::to_string(k.low) +
                                ".." + std::to_string(k.high) + ")");
      } else if (k.wide != nullptr) {
        s.*k.wide = v;
      } else {
        s.*k.narrow = static_cast<int>(v);
      }
    }
    if (!known) report.warnings.push_back(file + ": unknown key " + key + ", ignored");
  }
  // Checked after the last line, since the two keys may come in either order or be left out:
  // HTTP_THREADS=8 alone is an error, as the default of 8 streams is not below it.
  if (s.maxEventStreams >= s.httpThreads) {
    report.errors.push_back(file + ": MAX_EVENT_STREAMS=" + std::to_string(s.maxEventStreams) +
                            ": must be below HTTP_THREADS (" + std::to_string(s.httpThreads) +
                            "), so that event streams never take every request thread");
  }
}

}  // namespace fmalarm
