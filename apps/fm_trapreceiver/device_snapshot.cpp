// Reading the device snapshot from the alarm database.
#include "device_snapshot.h"

#include <ctime>

#include "fm_trapfaultapi/platform/commdb.h"

namespace fmrecv {

bool DeviceSnapshot::sameContent(const DeviceSnapshot& other) const {
  return bySource == other.bySource && *zones == *other.zones;
}

void DeviceSnapshot::addDevice(const std::string& sourceIp, const DeviceEntry& entry) {
  // Rows come in DevID order: the first device of an address is kept, as a lookup by address
  // that takes the lowest DevID would find it.
  bySource.emplace(sourceIp, entry);
}

bool readDeviceSnapshot(DeviceSnapshot& out, std::string& why) {
  out = DeviceSnapshot();
  CVokCommDBEngine* engine = CVokCommDBEngine::Instance(CVokCommDBEngine::GetModuleName());
  DeviceEntry entry;
  const bool devices = engine->AdpReadDevices(
      [&](const CVokCommDBEngine::DeviceRow& row) {
        entry.devId = row.devId;
        entry.devType = row.devType;
        entry.neFdn = row.fdn;
        out.addDevice(row.sourceIp, entry);
      },
      why);
  if (!devices) return false;
  auto zones = std::make_shared<Ovixfm::NEZoneTable>();
  if (!Ovixfm::KtFMTimeCondMgr::ReadZoneTable(*zones, why)) return false;
  out.zones = std::move(zones);
  out.readAt = static_cast<std::int64_t>(std::time(nullptr));
  return true;
}

std::string ageText(std::int64_t then, std::int64_t now) {
  std::int64_t s = now > then ? now - then : 0;
  const auto n = [](std::int64_t v, const char* unit) { return std::to_string(v) + " " + unit; };
  if (s < 60) return n(s, "s");
  if (s < 3600) return n(s / 60, "min");
  if (s < 86400) return n(s / 3600, "h") + (s % 3600 >= 60 ? " " + n(s % 3600 / 60, "min") : "");
  const std::int64_t days = s / 86400;
  return n(days, days == 1 ? "day" : "days") + (s % 86400 >= 3600 ? " " + n(s % 86400 / 3600, "h") : "");
}

}  // namespace fmrecv
