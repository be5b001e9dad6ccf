// The devices and NE zones the receive path knows, held whole in memory: read from the alarm
// database at start, on SIGHUP and every DEVICE_REFRESH_S seconds, off the receive threads, and
// swapped in while the workers are held. A trap's device is one lookup in it; no database is
// asked per trap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "fm_trapfaultapi/platform/ne_time.h"

namespace fmrecv {

// The device that sends from one source address.
struct DeviceEntry {
  unsigned int devId = 0;
  unsigned int devType = 0;
  std::string neFdn;  // the device's FDN (tbl_comm_device.FDN)

  bool operator==(const DeviceEntry& o) const {
    return devId == o.devId && devType == o.devType && neFdn == o.neFdn;
  }
};

// Immutable once published: the receive threads read it without a lock.
struct DeviceSnapshot {
  // By source address text as tbl_comm_device.SourceIP holds it; of several devices on one
  // address the lowest DevID.
  std::unordered_map<std::string, DeviceEntry> bySource;
  std::shared_ptr<const Ovixfm::NEZoneTable> zones = std::make_shared<Ovixfm::NEZoneTable>();  // never null
  std::int64_t readAt = 0;  // seconds since 1970: when the database last gave this content; 0 never

  const DeviceEntry* find(const std::string& sourceIp) const {
    auto it = bySource.find(sourceIp);
    return it == bySource.end() ? nullptr : &it->second;
  }
  // The same devices and zones (readAt aside).
  bool sameContent(const DeviceSnapshot& other) const;
  void addDevice(const std::string& sourceIp, const DeviceEntry& entry);
};

// Reads every device and NE zone from the alarm database of fmdb.cfg (each wait bounded by
// POOL_TIMEOUT_MS). False with the database's reason in `why`, and no run-log line, when either
// table cannot be read whole; `out` is then unusable.
bool readDeviceSnapshot(DeviceSnapshot& out, std::string& why);

// "42 s", "12 min", "3 h 5 min", "2 days 4 h": how long ago `then` was at `now` (seconds since
// 1970).
std::string ageText(std::int64_t then, std::int64_t now);

}  // namespace fmrecv
