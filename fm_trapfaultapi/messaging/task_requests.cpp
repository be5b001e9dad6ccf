// Task managers by identifier (rerunning a halted one) and the synchronisation-task request.
#include <cstdint>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

OvixTaskMgr* DalvTools::GetTaskMgrByID(int id) {
  const unsigned char key = static_cast<unsigned char>(id);  // identifiers are 8 bits
  OvixAppMgr* app = OvixAppMgr::Instance();
  OvixTaskMgr* mgr = app->FindTaskMgrByID(key);
  if (mgr == nullptr) {
    g_oToolsDebug.RunLog(3, "DalvTools::GetTaskMgrByID not found the taskmgrID:%d in Appmgr", id);
    mgr = app->FindHaltTaskMgrByID(key);
    if (mgr != nullptr) app->TMRerunTaskMgr(mgr);
  }
  // The address as a number, cut to the width of "%d" as the line has always shown it.
  g_oToolsDebug.RunLog(3, "DalvTools::GetTaskMgrByID taskmgrID:%d is:%d", id,
                       static_cast<int>(reinterpret_cast<intptr_t>(mgr)));
  return mgr;
}
