// The library's static data, defined in one place so it is constructed at load in this order
// (the two run-log kits, the dump mutex, the separator and error table, the bracket flag, the
// zone value) and destroyed at unload in the reverse order.
#include <ace/Thread_Mutex.h>

#include <ctime>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"

long fm_frame::osZoneBiasMinutes() {
  tzset();
  // glibc's `timezone` is the standard offset in seconds west of UTC.
  return -static_cast<long>(timezone) / 60;
}

exam::CDebugKit g_oToolsDebug("", "", "");
exam::CDebugKit DalvDBTools::m_oDebug("", "", "");
ACE_Thread_Mutex DalvTools::m_Mutex;
std::string DalvTools::m_szSeparator;
std::map<unsigned long, std::string> DalvTools::m_mapErrorCodeDesc;
int DalvTools::m_bDelBracketFlag = 1;
long DalvTools::m_timezone = fm_frame::osZoneBiasMinutes();
std::atomic<exam::CDebugKit*> CFMDebugKit::m_pDebugKit{nullptr};
