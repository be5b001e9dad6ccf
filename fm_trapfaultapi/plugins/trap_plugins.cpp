// Trap and MML plug-ins: loading, entry points and the trap dispatch map.
#include <ace/DLL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/plugin_tables.h"
#include "fm_trapfaultapi/platform/ovix_common_utils.h"
#include "fm_trapfaultapi/plugins/plugin_scan.h"

namespace {

using RegisterNETypeFunc = void (*)();
using AppMsgProc = int (*)(AppToDllMsg);
using GetAppMsgProcessDefFunc = AppMsgProc (*)();
using BufferGroupFunc = int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&);

using GetDevTrapProcDefFunc = fmplugin::DevTrapProcRow* (*)();

// A blank part becomes "_", so a key keeps its three positions and a missing part cannot be
// confused with a shorter key.
const char* keyPart(char* text) {
  const char* t = fm_plugins::trimmedText(text);
  return *t == '\0' ? "_" : t;
}

// The line end is passed apart because it goes to stdout only; a text that already ends in a
// newline passes "". The flush makes the line appear at once even when stdout is buffered.
void logAndPrint(const std::string& text, const char* lineEnd) {
  DalvTools::ToolsRunLog(text);
  std::printf("%s%s", text.c_str(), lineEnd);
  std::fflush(stdout);
}

// Fn cannot be deduced and must be named by the caller. The cast is unchecked, so Fn has to match
// the exported function's real signature; a missing symbol gives null, which callers test before
// calling.
template <typename Fn>
Fn lookup(ACE_DLL& dll, const char* name) {
  return reinterpret_cast<Fn>(dll.symbol(name));
}

// The row's device type: its trimmed text in decimal (leading digits, 0 when none), or -1 when
// the text is null or blank.
int deviceTypeOf(char* text) {
  if (text == nullptr) return static_cast<int>(fmplugin::kNoDevType);
  const char* t = fm_plugins::trimmedText(text);
  // strtol rather than atoi: the same digits, but defined for any length of text.
  return *t == '\0' ? static_cast<int>(fmplugin::kNoDevType) : static_cast<int>(std::strtol(t, nullptr, 10));
}

}  // namespace

// Adds one plug-in's rows to the two-level map: device type, then key, then the list of functions
// in registration order. A plug-in without the table function adds nothing. The counter is
// increased, not reset, so the caller can total it over several plug-ins.
void DalvTools::buildDevTrapProcMap(ACE_DLL*& plugin, int& registered, std::string& pluginName, DevTrapProcMap& dispatch) {
  if (plugin == nullptr) return;
  const auto getTable = lookup<GetDevTrapProcDefFunc>(*plugin, "GetDevTrapProcDef");
  if (getTable == nullptr) return;
  // The fixed lines and the key and line buffers are made once, not for every row.
  static const std::string kFirstNew = "Insert first map success.";
  static const std::string kFirstFound = "Insert first map fail. Into first map.";
  static const std::string kSecondNew = "Insert second map seccess.";
  static const std::string kSecondFound = "Insert second map fail. Into it.";
  std::string key, line;
  for (fmplugin::DevTrapProcRow* row = getTable(); row != nullptr && row->procFunc != nullptr; ++row) {
    ++registered;
    const int devType = deviceTypeOf(row->devTypeText);
    const unsigned int type = static_cast<unsigned int>(devType);
    // The unsigned cast lets -1 match the no-type value, so null, blank and "-1" texts all land
    // here.
    if (type == fmplugin::kNoDevType) {
      // The second text leads and the first comes last: text1 "5", text2 "a" and a blank text3
      // give "a-_-5". A row with a device type ignores its three texts and is filed under the
      // shared any-trap key instead.
      key.assign(keyPart(row->text2)).append("-").append(keyPart(row->text3)).append("-").append(keyPart(row->text1));
    } else {
      key.assign(fmplugin::kAnyTrapKey);
    }
    ToolsRunLog(line.assign(" registe :").append(std::to_string(devType)).append("..").append(key));

    strDllProcInfo info;
    info.procFunc = row->procFunc;
    info.dllName = pluginName;
    // A new type starts with an empty inner map, so its key is surely new too and the second-level
    // check can be skipped.
    const auto [typeIt, newType] = dispatch.try_emplace(type);
    if (newType) {
      typeIt->second[key].push_back(std::move(info));
      ToolsRunLog(kFirstNew);
      continue;
    }
    ToolsRunLog(kFirstFound);
    const auto [keyIt, newKey] = typeIt->second.try_emplace(key);
    ToolsRunLog(newKey ? kSecondNew : kSecondFound);
    keyIt->second.push_back(std::move(info));
  }
}

// Kind 1 loads trap plug-ins, any other kind the MML ones. Returns 0 when the directory step fails
// or when a trap load registered no row; an MML load returns 1 even if individual libraries failed
// to open. The maps receive pointers into the libraries, so the ACE_DLL objects must outlive them.
int DalvTools::LoadAlarmDll(int kind, std::list<ACE_DLL*>& plugins, DevTrapProcMap& dispatch,
                            std::map<std::string, int (*)(AppToDllMsg)>& appMsg,
                            std::map<std::string, int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&)>& bufferGroup,
                            std::list<std::string>& names) {
  const bool trap = kind == 1;
  std::string directory;
  if (!fm_plugins::pluginDirectory("Get $Ovix_ROOT fail!", trap ? fm_plugins::kTrapDir : fm_plugins::kMmlDir, directory) ||
      !fm_plugins::scanPluginDirectory(directory, "", plugins, names)) {
    return 0;
  }
  int registered = 0;
  // The two lists are walked in step; a caller's list that is shorter ends the walk early.
  auto pluginIt = plugins.begin();
  // Pairing starts at the front of both lists, so each name must stand at the same position as its
  // object.
  for (auto nameIt = names.begin(); nameIt != names.end() && pluginIt != plugins.end(); ++nameIt, ++pluginIt) {
    std::string& path = *nameIt;
    if (*pluginIt == nullptr) continue;
    ACE_DLL& dll = **pluginIt;
    if (dll.open(path.c_str(), ACE_DEFAULT_SHLIB_MODE, true) != 0) {
      ToolsRunLog("Load Dll file fail:" + path);
      const char* error = dll.error();
      if (error != nullptr) ToolsRunLog("Dll Error[" + path + "]:" + OvixCommonUtils::LOC2UTF8(error));
      continue;
    }
    if (!trap) continue;  // MML plug-ins are only loaded

    // This runs before the plug-in's trap table and message handler are fetched. Its absence is
    // only logged, and the remaining entry points are still tried.
    if (const auto registerNEType = lookup<RegisterNETypeFunc>(dll, "RegisterNEType")) {
      registerNEType();
      ToolsRunLog(path + " symbol RegisterNEType ok!");
    } else {
      logAndPrint(path + " haven't implement iterface RegisterNEType", "\n");
    }

    buildDevTrapProcMap(*pluginIt, registered, path, dispatch);

    AppMsgProc handler = nullptr;
    if (const auto getHandler = lookup<GetAppMsgProcessDefFunc>(dll, "GetAppMsgProcessDef")) {
      handler = getHandler();
      ToolsRunLog(path + "iterface GetAppMsgProcessDef is OK!");
    } else {
      ToolsRunLog(path + " haven't implement iterface GetAppMsgProcessDef");
    }
    // A plug-in without the getter is stored with a null handler, so users of this map must test
    // the pointer before calling it.
    appMsg.try_emplace(path, handler);  // no node made for a path already kept

    // Here the exported symbol is itself the function to keep, not a getter as above. Plug-ins
    // lacking it get no entry, so a lookup by path can miss.
    if (const auto bufferGroupFunc = lookup<BufferGroupFunc>(dll, "GetPduBufferGroupID")) {
      bufferGroup.try_emplace(path, bufferGroupFunc);
      ToolsRunLog(path + " symbol GetPduBufferGroupID ok!");
    } else {
      ToolsRunLog(path + " haven't implement iterface GetPduBufferGroupID");
    }
  }
  if (trap && registered == 0) {
    logAndPrint("Can not find default trap dll or mml dll!\n", "");
    return 0;
  }
  return 1;
}
