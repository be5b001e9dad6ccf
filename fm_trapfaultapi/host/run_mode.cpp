// The network manager's run mode from vok.cfg.
#include <cstdlib>
#include <cstring>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

constexpr int kBufferSize = 2048;

// atoi's reading (blanks, sign, digits), but defined for any length: strtol saturates, and the
// field keeps the low bits of the result.
long decimal(const char* text) { return std::strtol(text, nullptr, 10); }

}  // namespace

int DalvTools::VokGetNMRunMode(RunModeDef& mode) {
  std::string conf;
  if (VokGetConfPath(conf) == 0) {
    ToolsRunLog("DalvTools::VokGetNMRunMode: VokGetConfPath, fail.");
    return 0;
  }
  // The path is kept to 2047 characters, as the fixed buffer of the file name allows.
  std::string file = conf + "/vok.cfg";
  if (file.size() > kBufferSize - 1) file.resize(kBufferSize - 1);

  char value[kBufferSize] = {0};
  int length = kBufferSize;
  if (OvixGetRegString("NMRunStyle", value, length, file.c_str()) == 0) {
    ToolsRunLog("DalvTools::VokGetNMRunMode: OvixGetRegString-NMRunStyle, fail.");
    return 0;
  }
  mode.runStyle = static_cast<uint8_t>(decimal(value));

  length = kBufferSize;
  if (OvixGetRegString("NMReceiveTrapPort", value, length, file.c_str()) == 0) {
    ToolsRunLog("DalvTools::VokGetNMRunMode: OvixGetRegString-NMReceiveTrapPort, fail.");
    return 0;
  }
  mode.trapPort = static_cast<uint16_t>(decimal(value));
  return 1;
}
