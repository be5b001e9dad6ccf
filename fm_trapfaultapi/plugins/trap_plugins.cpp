// Trap and MML plug-ins: loading, entry points and the trap dispatch map.
#include <ace/DLL.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <utility>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/ovix_common_utils.h"
#include "fm_trapfaultapi/plugins/plugin_scan.h"

namespace {

using RegisterNETypeFunc = void (*)();
using AppMsgProc = int (*)(AppToDllMsg);
using GetAppMsgProcessDefFunc = AppMsgProc (*)();
using BufferGroupFunc = int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&);

// One row of a plug-in's processing table; a null procFunc ends the table.
struct DevTrapProcRow {
  char* devTypeText;  // device type in decimal; null or blank: none
  char* text1;        // third part of the trap key
  char* text2;        // first part
  char* text3;        // second part
  void* procFunc;
};
using GetDevTrapProcDefFunc = DevTrapProcRow* (*)();

constexpr int kNoDevType = -1;  // registered under 4294967295

const char* keyPart(char* text) {
  const char* t = fm_plugins::trimmedText(text);
  return *t == '\0' ? "_" : t;
}

void logAndPrint(const std::string& text, const char* lineEnd) {
  DalvTools::ToolsRunLog(text);
  std::printf("%s%s", text.c_str(), lineEnd);
  std::fflush(stdout);
}

template <typename Fn>
Fn lookup(ACE_DLL& dll, const char* name) {
  return reinterpret_cast<Fn>(dll.symbol(name));
}

}  // namespace

void DalvTools::buildDevTrapProcMap(ACE_DLL*& plugin, int& registered, std::string& pluginName, DevTrapProcMap& dispatch) {
  if (plugin == nullptr) return;
  const auto getTable = lookup<GetDevTrapProcDefFunc>(*plugin, "GetDevTrapProcDef");
  if (getTable == nullptr) return;
  // Made once: the fixed lines are written for every row.
  static const std::string kFirstNew = "Insert first map success.";
  static const std::string kFirstFound = "Insert first map fail. Into first map.";
  static const std::string kSecondNew = "Insert second map seccess.";
  static const std::string kSecondFound = "Insert second map fail. Into it.";
  static const std::string kNoKey = "_-_-_";
  static const char kLinePrefix[] = " registe :";
  constexpr std::size_t kPrefixLength = sizeof kLinePrefix - 1;
  std::string key;
  std::string line;
  // The previous row's entries: a table's rows mostly share a device type and come near in key
  // order, so the slot next to the previous key is tried before a search of the whole map.
  DevTrapProcMap::iterator lastType = dispatch.end();
  DevTrapProcMap::mapped_type::iterator lastKey;
  for (DevTrapProcRow* row = getTable(); row != nullptr && row->procFunc != nullptr; ++row) {
    ++registered;
    int devType = kNoDevType;
    if (row->devTypeText != nullptr) {
      const char* t = fm_plugins::trimmedText(row->devTypeText);
      // strtol rather than atoi: the same digits, but defined for any length of text.
      if (*t != '\0') devType = static_cast<int>(std::strtol(t, nullptr, 10));
    }
    const char* first = keyPart(row->text2);
    const char* second = keyPart(row->text3);
    const char* third = keyPart(row->text1);
    if (devType == kNoDevType) {
      const std::size_t n1 = std::strlen(first), n2 = std::strlen(second), n3 = std::strlen(third);
      key.resize(n1 + n2 + n3 + 2);
      char* out = &key[0];
      std::memcpy(out, first, n1);
      out[n1] = '-';
      std::memcpy(out + n1 + 1, second, n2);
      out[n1 + 1 + n2] = '-';
      std::memcpy(out + n1 + 2 + n2, third, n3);
    } else {
      key = kNoKey;
    }
    // " registe :<type>..<key>", written in place rather than from temporary pieces.
    char digits[16];
    const std::size_t nDigits = static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, devType).ptr - digits);
    line.resize(kPrefixLength + nDigits + 2 + key.size());
    char* out = &line[0];
    std::memcpy(out, kLinePrefix, kPrefixLength);
    std::memcpy(out + kPrefixLength, digits, nDigits);
    out[kPrefixLength + nDigits] = '.';
    out[kPrefixLength + nDigits + 1] = '.';
    std::memcpy(out + kPrefixLength + nDigits + 2, key.data(), key.size());
    ToolsRunLog(line);

    strDllProcInfo info;
    info.procFunc = row->procFunc;
    info.dllName = pluginName;
    const unsigned int type = static_cast<unsigned int>(devType);
    auto typeIt = lastType;
    if (typeIt == dispatch.end() || typeIt->first != type) {
      typeIt = dispatch.lower_bound(type);
      if (typeIt == dispatch.end() || typeIt->first != type) {
        typeIt = dispatch.emplace_hint(typeIt, std::piecewise_construct, std::forward_as_tuple(type), std::forward_as_tuple());
        lastKey = typeIt->second.emplace(key, std::list<strDllProcInfo>{}).first;
        lastKey->second.push_back(std::move(info));
        lastType = typeIt;
        ToolsRunLog(kFirstNew);
        continue;
      }
      lastType = dispatch.end();  // no previous key in this map yet
    }
    ToolsRunLog(kFirstFound);
    auto& keys = typeIt->second;
    // lower_bound(key), from the previous key's neighbourhood when it lies there.
    auto keyIt = keys.end();
    bool placed = false;
    if (lastType == typeIt) {
      const int c = lastKey->first.compare(key);
      if (c == 0) {
        keyIt = lastKey;
        placed = true;
      } else if (c < 0) {
        const auto next = std::next(lastKey);
        if (next == keys.end() || next->first.compare(key) >= 0) {
          keyIt = next;
          placed = true;
        }
      }
    }
    if (!placed) keyIt = keys.lower_bound(key);
    lastType = typeIt;
    if (keyIt == keys.end() || keyIt->first != key) {
      lastKey = keys.emplace_hint(keyIt, key, std::list<strDllProcInfo>{});
      lastKey->second.push_back(std::move(info));
      ToolsRunLog(kSecondNew);
    } else {
      ToolsRunLog(kSecondFound);
      lastKey = keyIt;
      keyIt->second.push_back(std::move(info));
    }
  }
}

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
  std::string line;  // reused for the per-plug-in lines
  const auto pathLine = [&line](const std::string& path, const char* suffix) -> const std::string& {
    return line.assign(path).append(suffix);
  };
  // The two lists are walked in step; a caller's list that is shorter ends the walk early.
  auto pluginIt = plugins.begin();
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

    if (const auto registerNEType = lookup<RegisterNETypeFunc>(dll, "RegisterNEType")) {
      registerNEType();
      ToolsRunLog(pathLine(path, " symbol RegisterNEType ok!"));
    } else {
      logAndPrint(path + " haven't implement iterface RegisterNEType", "\n");
    }

    buildDevTrapProcMap(*pluginIt, registered, path, dispatch);

    AppMsgProc handler = nullptr;
    if (const auto getHandler = lookup<GetAppMsgProcessDefFunc>(dll, "GetAppMsgProcessDef")) {
      handler = getHandler();
      ToolsRunLog(pathLine(path, "iterface GetAppMsgProcessDef is OK!"));
    } else {
      ToolsRunLog(pathLine(path, " haven't implement iterface GetAppMsgProcessDef"));
    }
    appMsg.try_emplace(path, handler);  // no node made for a path already kept

    if (const auto bufferGroupFunc = lookup<BufferGroupFunc>(dll, "GetPduBufferGroupID")) {
      bufferGroup.try_emplace(path, bufferGroupFunc);
      ToolsRunLog(pathLine(path, " symbol GetPduBufferGroupID ok!"));
    } else {
      ToolsRunLog(pathLine(path, " haven't implement iterface GetPduBufferGroupID"));
    }
  }
  if (trap && registered == 0) {
    logAndPrint("Can not find default trap dll or mml dll!\n", "");
    return 0;
  }
  return 1;
}
