// Settings of the fault-management server, read from the platform's settings file
// (<root>etc/conf/settings.cfg, KEY=VALUE lines).
#pragma once

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// Read-only view of the settings. Each getter reads the file when called, so a changed setting
// counts from the next call; safe on any thread.
class OVIX_API COvixSettingOP {
public:
  static COvixSettingOP* instance();

  // SEND_COR_ALM_TO_NB: whether correlated alarms are sent to the northbound interface. True
  // for "1", "true", "yes" or "on" (any case); false for any other value, a missing key or file,
  // or no install root.
  bool getSendCorAlmToNBFlag() const;

  COvixSettingOP(const COvixSettingOP&) = delete;
  COvixSettingOP& operator=(const COvixSettingOP&) = delete;

private:
  COvixSettingOP() = default;
};

}  // namespace Ovixfm
