// Reading the receiver's settings file.
#include "settings.h"

#include <cerrno>
#include <cstdlib>

#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace fmrecv {

namespace {

std::string setting(const std::string& file, const char* key, const std::string& fallback) {
  char value[1024] = {0};
  int length = sizeof value;
  if (OvixGetRegString(key, value, length, file.c_str()) == 0) return fallback;
  return std::string(value, static_cast<std::size_t>(length));
}

// A whole number from `low` to `high`; otherwise `out` is kept and `why` names the key.
void unsignedSetting(const std::string& file, const char* key, std::uint64_t low, std::uint64_t high,
                     std::uint64_t& out, std::string& why) {
  const std::string text = setting(file, key, std::to_string(out));
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v < low || v > high) {
    if (why.empty()) {
      why = std::string(key) + " in " + file + " must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high) + ": " + text;
    }
    return;
  }
  out = v;
}

}  // namespace

ReceiverSettings ReceiverSettings::load() {
  ReceiverSettings s;
  std::string conf;
  if (VokGetConfPath(conf) == 0) return s;
  const std::string file = conf + "/trapreceiver.cfg";
  s.bindAddress = setting(file, "BIND_ADDRESS", s.bindAddress);
  s.receiveBufferBytes = std::atoi(setting(file, "RCVBUF_BYTES", std::to_string(s.receiveBufferBytes)).c_str());
  s.statsIntervalSeconds = std::atoi(setting(file, "STATS_INTERVAL_S", std::to_string(s.statsIntervalSeconds)).c_str());
  s.communities = setting(file, "COMMUNITIES", s.communities);
  s.reloadScript = setting(file, "RELOAD_SCRIPT", s.reloadScript);
  s.receiverId = setting(file, "RECEIVER_ID", s.receiverId);
  std::uint64_t syncMs = static_cast<std::uint64_t>(s.spoolSyncMs);
  unsignedSetting(file, "SPOOL_SYNC_MS", 0, 10000, syncMs, s.spoolError);
  s.spoolSyncMs = static_cast<int>(syncMs);
  unsignedSetting(file, "SPOOL_MAX_BYTES", 1 << 20, 1ull << 50, s.spoolMaxBytes, s.spoolError);
  const std::string journal = setting(file, "JOURNAL", "on");
  s.journalOff = journal == "off";
  if (journal != "on" && journal != "off" && s.spoolError.empty()) {
    s.spoolError = "JOURNAL in " + file + " must be on or off: " + journal;
  }
  return s;
}

}  // namespace fmrecv
