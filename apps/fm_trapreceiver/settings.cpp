// Reading the receiver's settings file.
#include "settings.h"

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
  s.listen = setting(file, "LISTEN", s.listen);
  s.v1DeviceAddress = setting(file, "V1_DEVICE_ADDRESS", s.v1DeviceAddress);
  s.minSecurityLevel = setting(file, "MIN_SECURITY_LEVEL", s.minSecurityLevel);
  s.engineId = setting(file, "ENGINE_ID", s.engineId);
  s.receiveWorkers = setting(file, "RECEIVE_WORKERS", s.receiveWorkers);
  return s;
}

}  // namespace fmrecv
