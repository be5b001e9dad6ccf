// The programs' run-log kit.
#include "fm_apps/run_log.h"

namespace fmapp {

exam::CDebugKit& runLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

}  // namespace fmapp
