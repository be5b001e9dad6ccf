// Limits of the record checks of CAlmValidCheck (rule table in platform/fm_common/record_check.cpp).
#pragma once

#include <cstddef>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

struct AlmRecordRules {
  static constexpr std::size_t kMaxFdnLength = 1024;
  static constexpr std::size_t kAgentIdLength = 64;
  static constexpr std::size_t kRootIdLength = 64;
  static constexpr std::size_t kHostIpLength = 46;
  static constexpr std::size_t kMoTypeLength = 64;
  static constexpr std::size_t kAppendInfoLength = 1024;
};

// The NE DN separator of FDNs: NE_DN_SEPARATOR in the settings file, "/" when absent or empty.
// Each of its characters separates parts on its own. Read once per settings file.
OVIX_API std::string neDnSeparatorSetting();

}  // namespace Ovixfm
