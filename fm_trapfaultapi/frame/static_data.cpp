// The library's static data, defined in one place so it is constructed at load in this order
// (the two run-log kits, the dump mutex, the separator and error table, the bracket flag, the
// zone value) and destroyed at unload in the reverse order.
#include <ace/Thread_Mutex.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/ovix_time.h"

long fm_frame::osZoneBiasMinutes() {
  // Re-reads the zone for the C library and the platform's conversions alike, so the bias and
  // the local conversions describe the same zone.
  OVIX_TIME::reloadZone();
  return OVIX_TIME::standardOffsetMinutes();
}

exam::CDebugKit g_oToolsDebug("", "", "");
exam::CDebugKit DalvDBTools::m_oDebug("", "", "");
ACE_Thread_Mutex DalvTools::m_Mutex;
std::string DalvTools::m_szSeparator;
std::map<unsigned long, std::string> DalvTools::m_mapErrorCodeDesc;
int DalvTools::m_bDelBracketFlag = 1;
long DalvTools::m_timezone = fm_frame::osZoneBiasMinutes();
std::atomic<exam::CDebugKit*> CFMDebugKit::m_pDebugKit{nullptr};
