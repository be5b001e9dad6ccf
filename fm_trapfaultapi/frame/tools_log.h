// Internal: the tools run log and the zone bias shared by the families. Not installed.
#pragma once

#include "fm_trapfaultapi/platform/debugkit.h"

// The tools run log: every DalvTools operation that logs writes through it.
extern exam::CDebugKit g_oToolsDebug;

namespace fm_frame {

// The operating system's standard-time zone bias in minutes east of UTC (tzset() and the
// C library's `timezone`), daylight saving left out. Re-reads the zone (`TZ`) first, for the
// platform's local-time conversions too.
long osZoneBiasMinutes();

}  // namespace fm_frame
