// The user identity service: identifiers from the registered user directory, the system
// operator's name from the settings file.
#include <atomic>
#include <string>

#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

std::atomic<Ovixfm::CUserIDMaintain::UserIDLookup>& userIDLookup() {
  static std::atomic<Ovixfm::CUserIDMaintain::UserIDLookup> lookup{nullptr};
  return lookup;
}

Ovixfm::CUserIDMaintain userMaintain;

}  // namespace

// Constant-initialised, so it is set before any other library's start-up code can read it.
Ovixfm::CUserIDMaintain* g_UserMaintain = &userMaintain;

long Ovixfm::CUserIDMaintain::GetUserID(const std::string& domain, const std::string& userName) {
  const UserIDLookup lookup = userIDLookup().load(std::memory_order_acquire);
  return lookup == nullptr ? -1 : lookup(domain, userName);
}

std::string Ovixfm::CUserIDMaintain::GetAutoOperatorName() {
  static const char* const kDefault = "system";
  const std::string file = VokGetSettingsFile();
  if (file.empty()) return kDefault;
  char value[512] = {0};
  int length = sizeof value;
  if (OvixGetRegString("AUTO_OPERATOR_NAME", value, length, file.c_str()) == 0 || length <= 0) return kDefault;
  return std::string(value, static_cast<std::size_t>(length));
}

Ovixfm::CUserIDMaintain::UserIDLookup Ovixfm::CUserIDMaintain::setUserIDLookup(UserIDLookup lookup) {
  return userIDLookup().exchange(lookup, std::memory_order_acq_rel);
}
