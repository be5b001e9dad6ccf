// Remote-notify plug-ins: loading and the map from register condition to notify functions.
#include <ace/DLL.h>

#include <cstdio>
#include <iterator>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/plugin_tables.h"
#include "fm_trapfaultapi/platform/ovix_common_utils.h"
#include "fm_trapfaultapi/plugins/plugin_scan.h"

namespace {

using GetRemoteNotifyDllDefFunc = fmplugin::RemoteNotifyRow* (*)();

}  // namespace

// Returns 1 once at least one row from this scan was registered, else 0. The map keeps raw
// function pointers into the opened libraries, and each library is opened with closing on
// destruction, so the ACE_DLL objects in the list must outlive every use of the map.
int DalvTools::LoadRemoteNotifyDll(std::list<ACE_DLL*>& plugins,
                                   std::map<std::string, std::list<strRemoteNotifyDllProcInfo>>& notifyMap) {
  std::string directory;
  if (!fm_plugins::pluginDirectory("Get $OVIX fail!", fm_plugins::kRemoteNotifyDir, directory)) return 0;
  // Each path is opened with the object made for it by this scan, even if the caller's list
  // already held objects: those stay as they are.
  const std::size_t before = plugins.size();
  std::list<std::string> paths;
  if (!fm_plugins::scanPluginDirectory(directory, "open dll file :", plugins, paths)) return 0;

  int rows = 0;
  // Starts at the first object past the old end: with 3 objects already held and 2 paths found,
  // the paths pair with the objects at indexes 3 and 4.
  auto pluginIt = std::next(plugins.begin(), static_cast<std::ptrdiff_t>(before));
  for (auto pathIt = paths.begin(); pathIt != paths.end(); ++pathIt, ++pluginIt) {
    const std::string& path = *pathIt;
    ACE_DLL& dll = **pluginIt;
    if (dll.open(path.c_str(), ACE_DEFAULT_SHLIB_MODE, true) != 0) {
      ToolsRunLog("Load Remote Notify Dll file fail:" + path);
      const char* error = dll.error();
      if (error != nullptr) ToolsRunLog("DLL Error:" + OvixCommonUtils::LOC2UTF8(error));
      // The object of a library that failed to open stays in the list, and both iterators still
      // advance, so later pairs keep matching.
      continue;
    }
    const auto getTable = reinterpret_cast<GetRemoteNotifyDllDefFunc>(dll.symbol("GetRemoteNotifyDllDef"));
    if (getTable == nullptr) continue;
    // The table has no length: the first row with a null procFunc ends it, and a null table counts
    // as empty.
    for (fmplugin::RemoteNotifyRow* row = getTable(); row != nullptr && row->procFunc != nullptr; ++row) {
      ++rows;
      const std::string condition = fm_plugins::trimmedText(row->conditionText);
      ToolsRunLog(" remote notify register condition :" + condition);
      strRemoteNotifyDllProcInfo info;
      info.procFunc = row->procFunc;
      info.dllName = path;
      auto it = notifyMap.find(condition);
      if (it == notifyMap.end()) {
        notifyMap[condition].push_back(std::move(info));
        ToolsRunLog("Insert map remoteNotifyDllReg successfully.");
      } else {
        // Despite the log wording, a repeated condition is kept: its function joins the end of
        // that condition's list, so functions stay in load order.
        ToolsRunLog("Insert map remoteNotifyDllReg fail.Key already exist.");
        it->second.push_back(std::move(info));
      }
    }
  }
  if (rows == 0) {
    const char* text = "Can not find remote notify dll!\n";
    ToolsRunLog(text);
    std::fputs(text, stdout);
    std::fflush(stdout);
    return 0;
  }
  return 1;
}
