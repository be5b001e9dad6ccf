// Reload of the trap plug-ins' parser scripts and registration of their tables again.
#include <ace/DLL.h>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"

namespace {

using ReloadParserScriptFunc = int (*)(std::string);

constexpr int kSizeMismatch = -2;
constexpr int kAllFailed = 1000;
constexpr int kSomeFailed = 1001;

}  // namespace

// Pairs the two lists by position, so entry n of names must belong to entry n of plugins.
int DalvTools::ReloadAlmDll(std::list<ACE_DLL*>& plugins, std::list<std::string>& names, std::string& scriptText,
                            DevTrapProcMap& dispatch) {
  // The loop below tests only the name iterator for its end, so unequal sizes would run past the
  // plug-in list.
  if (names.size() != plugins.size()) {
    g_oToolsDebug.RunLog(1, "DalvTools::ReloadAlmDll failed.name size: %d,dll size: %d", static_cast<int>(names.size()),
                         static_cast<int>(plugins.size()));
    return kSizeMismatch;
  }
  std::size_t failures = 0;
  auto pluginIt = plugins.begin();
  for (auto nameIt = names.begin(); nameIt != names.end(); ++nameIt, ++pluginIt) {
    if (*pluginIt == nullptr) continue;
    // The cast is unchecked: the exported function must have exactly this signature, taking its
    // own copy of the script text.
    const auto reload = reinterpret_cast<ReloadParserScriptFunc>((*pluginIt)->symbol("reloadParserScript"));
    if (reload != nullptr) {
      const int rtn = reload(scriptText);
      g_oToolsDebug.RunLog(3, "DalvTools::ReloadAlmDll pReloadParserScript dll:%s, rtn:%d", nameIt->c_str(), rtn);
      if (rtn != 0) ++failures;
    } else {
      g_oToolsDebug.RunLog(std::string("DalvTools::ReloadAlmDll: dll not impl reloadParserScript."), 3, "");
    }
    // Tables are registered even when the reload failed or the plug-in exports none.
    int registered = 0;
    buildDevTrapProcMap(*pluginIt, registered, *nameIt, dispatch);
    g_oToolsDebug.RunLog(3, "DalvTools::ReloadAlmDll buildDevTrapProcMap,RegFuncNum[%d],DllName[%s]", registered,
                         nameIt->c_str());
  }
  // Empty lists also give 0. With three names, three failures give 1000 and one or two give 1001;
  // a missing export is no failure.
  if (failures == 0) return 0;
  return failures == names.size() ? kAllFailed : kSomeFailed;
}
