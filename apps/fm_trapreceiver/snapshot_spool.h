// What the receiver last read from the alarm database, kept in its spool directory so that a
// start while the database cannot be read runs with what it knew: device-snapshot.sqlite (the
// devices and NE zones) and alarm-config.sqlite (DalvDBTools::GetAlarmStaticCfg's map). Each is
// an SQLite file written whole under a temporary name, synced, and renamed over the old one, so a
// crash leaves the old file or the new one; owner-only (0600): they name the network's devices.
#pragma once

#include <cstdint>
#include <string>

#include "device_snapshot.h"
#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// Every member of every record alike.
bool sameAlarmConfig(const AlarmConfigMap& a, const AlarmConfigMap& b);

class SnapshotSpool {
public:
  // `dir`: <root>var/spool/fm_trapreceiver (made when missing, at the first save).
  explicit SnapshotSpool(std::string dir = std::string()) { setDirectory(std::move(dir)); }
  void setDirectory(std::string dir);
  const std::string& devicesFile() const { return m_devices; }
  const std::string& alarmConfigFile() const { return m_alarmConfig; }

  // False with `why` (naming the file) when it cannot be written; the old file then stays.
  bool saveDevices(const DeviceSnapshot& snapshot, std::string& why);
  // The database gave the kept devices again at `readAt`: only that time is updated.
  bool touchDevices(std::int64_t readAt, std::string& why);
  // False with `why` when there is none (`exists` false) or it cannot be read whole (damaged,
  // of another format): then `out` is unusable.
  bool loadDevices(DeviceSnapshot& out, bool& exists, std::string& why) const;

  bool saveAlarmConfig(const AlarmConfigMap& config, std::int64_t readAt, std::string& why);
  bool loadAlarmConfig(AlarmConfigMap& out, std::int64_t& readAt, bool& exists, std::string& why) const;

private:
  std::string m_dir, m_devices, m_alarmConfig;
};

}  // namespace fmrecv
