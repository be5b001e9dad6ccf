// Settings of the fault-management server from <root>etc/conf/settings.cfg.
#include <strings.h>

#include <string>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

// Looks a flag up in the settings file again on each call and keeps no copy of it. Without
// OVIX_ROOT, or when the lookup returns 0, the flag is false; 1, true, yes and on count as true in
// any letter case.
bool settingIsTrue(const char* key) {
  const std::string file = VokGetSettingsFile();
  if (file.empty()) return false;
  char value[16] = {0};
  int length = sizeof value;
  if (OvixGetRegString(key, value, length, file.c_str()) == 0) return false;
  for (const char* yes : {"1", "true", "yes", "on"}) {
    if (strcasecmp(value, yes) == 0) return true;
  }
  return false;
}

}  // namespace

Ovixfm::COvixSettingOP* Ovixfm::COvixSettingOP::instance() {
  static COvixSettingOP settings;
  return &settings;
}

bool Ovixfm::COvixSettingOP::getSendCorAlmToNBFlag() const { return settingIsTrue("SEND_COR_ALM_TO_NB"); }
