// Plug-in discovery: GetDllList and the directory scan of the loaders.
#include <ace/DLL.h>

#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovix_os.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/plugins/plugin_scan.h"

namespace {

constexpr const char* kCharset = "UTF-8";  // directory paths and entry names, both ways

}  // namespace

bool fm_plugins::forEachEntry(const std::string& directory, const std::function<bool(const char*)>& onEntry) {
  OVIX_OS::OVIX_DIR* dir = OVIX_OS::opendir(directory.c_str(), kCharset);
  if (dir == nullptr) return false;
  for (;;) {
    OVIX_OS::OVIX_DIRENT entry;
    std::memset(&entry, 0, sizeof entry);
    OVIX_OS::OVIX_DIRENT* result = nullptr;
    // A failed read counts as the end: what was read so far is kept.
    if (OVIX_OS::readdir_r(dir, &entry, &result, kCharset) != 0 || result == nullptr) break;
    if (!onEntry(result->d_name)) break;
  }
  OVIX_OS::closedir(dir);
  return true;
}

bool fm_plugins::pluginDirectory(const char* rootFailText, const char* subdir, std::string& directory) {
  std::string root;
  if (VokGetRootPath(root) == 0) {
    DalvTools::ToolsRunLog(rootFailText);
    return false;
  }
  directory = root + subdir;
  return true;
}

bool fm_plugins::scanPluginDirectory(const std::string& directory, const char* pathPrefix,
                                     std::list<ACE_DLL*>& plugins, std::list<std::string>& names) {
  bool madeAll = true;
  const bool opened = forEachEntry(directory, [&](const char* name) {
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return true;
    std::string path = directory + name;
    std::unique_ptr<ACE_DLL> dll(new (std::nothrow) ACE_DLL(true));
    if (!dll) {
      DalvTools::ToolsRunLog("New memory fail!");
      madeAll = false;
      return false;
    }
    plugins.push_back(dll.get());
    dll.release();
    names.push_back(std::move(path));
    // The line is the path itself for an empty prefix; no copy is made for it.
    if (*pathPrefix == '\0') {
      DalvTools::ToolsRunLog(names.back());
    } else {
      DalvTools::ToolsRunLog(pathPrefix + names.back());
    }
    return true;
  });
  if (!opened) {
    DalvTools::ToolsRunLog("Open directory fail: " + directory);
    return false;
  }
  return madeAll;
}

const char* fm_plugins::trimmedText(char* text) {
  if (text == nullptr) return "";
  // Most table texts have no blank (space, tab, CR, LF) at either end: OvixTrim would leave them as they are.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  const std::size_t length = std::strlen(text);
  if (length == 0 || (!blank(text[0]) && !blank(text[length - 1]))) return text;
  OvixTrim(text);
  return text;
}

int DalvTools::GetDllList(const std::string& directory, std::list<std::string>& names) {
  const bool opened = fm_plugins::forEachEntry(directory, [&](const char* name) {
    std::string path = directory + name;
    if (std::strstr(name, ".so") != nullptr || std::strstr(name, ".dll") != nullptr) {
      g_oToolsDebug.RunLog(3, "GetDllList,name[%s]", path.c_str());
      names.push_back(std::move(path));
    } else {
      g_oToolsDebug.RunLog(3, "GetDllList,file isn't dll or so. Not load, name[%s]", path.c_str());
    }
    return true;
  });
  if (!opened) {
    g_oToolsDebug.RunLog(1, "Open directory fail: %s", directory.c_str());
    return 0;
  }
  return 1;
}
