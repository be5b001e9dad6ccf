// Private copies of the plug-in directories and the loading of one plug-in set from them.
#include "plugin_copies.h"

#include <ace/DLL.h>
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "fm_trapfaultapi/platform/debugkit.h"

namespace fmrecv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTrapDir = "common/trapreceiver/plugins/trapdll/";
constexpr const char* kMmlDir = "common/trapreceiver/plugins/mmldll/";
constexpr const char* kRunDir = "var/run/fm_trapreceiver/";
// Each generation of a plug-in is bound to its own symbols: the generations export the same
// names, and a later one must never resolve into an earlier one that is about to be unloaded.
constexpr int kOpenMode = RTLD_LAZY | RTLD_LOCAL;

exam::CDebugKit& pluginLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

template <typename Fn>
Fn lookup(ACE_DLL& dll, const char* name) {
  return reinterpret_cast<Fn>(dll.symbol(name));
}

// Entry names of `directory` in the order the system gives them, "." and ".." left out; false
// when it cannot be opened.
bool entries(const std::string& directory, std::list<std::string>& out) {
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies `from` (a link is followed) to the new file `to`. A file that changes while it is
// copied (being written by an installer) is copied again, up to three times.
bool copyStable(const std::string& from, const std::string& to, std::string& why) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat before {}, after {};
    if (::stat(from.c_str(), &before) != 0) {
      why = from + ": " + std::strerror(errno);
      return false;
    }
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      why = "copy of " + from + " to " + to + ": " + ec.message();
      return false;
    }
    struct stat copy {};
    if (::stat(from.c_str(), &after) == 0 && sameFile(before, after) && ::stat(to.c_str(), &copy) == 0 &&
        copy.st_size == before.st_size) {
      return true;
    }
    ::usleep(50 * 1000);
  }
  why = from + " kept changing while it was copied";
  return false;
}

// Copies the regular files of <root><sub> to <directory><sub>; their names (source, copy) in
// directory order go to `files`. A missing plug-in directory gives no files.
bool copyDirectory(const std::string& root, const char* sub, const std::string& directory,
                   std::list<std::pair<std::string, std::string>>& files, std::string& why) {
  const std::string source = root + sub;
  std::list<std::string> names;
  if (!entries(source, names)) {
    pluginLog().RunLog(1, "fm_trapreceiver: plug-in directory %s cannot be read: %s", source.c_str(),
                       std::strerror(errno));
    return true;
  }
  const std::string target = directory + sub;
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    why = "cannot make " + target + ": " + ec.message();
    return false;
  }
  for (const std::string& name : names) {
    const std::string from = source + name;
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      pluginLog().RunLog(1, "fm_trapreceiver: %s is no plug-in file, not loaded", from.c_str());
      continue;
    }
    const std::string to = target + name;
    if (!copyStable(from, to, why)) return false;
    files.emplace_back(from, to);
  }
  return true;
}

void destroy(std::list<ACE_DLL*>& plugins) {
  for (ACE_DLL* p : plugins) delete p;
  plugins.clear();
}

}  // namespace

PluginSet::~PluginSet() {
  // The maps point into the libraries: cleared before the libraries are unloaded.
  dispatch.clear();
  mmlDispatch.clear();
  appMsg.clear();
  bufferGroup.clear();
  destroy(plugins);
  destroy(mmlPlugins);
  if (!directory.empty()) {
    std::error_code ec;
    fs::remove_all(directory, ec);
  }
}

bool PluginSet::load(const std::string& root, unsigned n, const std::string* reloadScript, std::string& why) {
  directory = root + kRunDir + "plugins-" + std::to_string(::getpid()) + "." + std::to_string(n) + "/";
  std::error_code ec;
  fs::remove_all(directory, ec);
  std::list<std::pair<std::string, std::string>> trapFiles, mmlFiles;
  if (!copyDirectory(root, kTrapDir, directory, trapFiles, why) ||
      !copyDirectory(root, kMmlDir, directory, mmlFiles, why)) {
    return false;
  }
  for (const auto& f : trapFiles) {
    auto* dll = new ACE_DLL(true);
    plugins.push_back(dll);
    names.push_back(f.second);
    sources.push_back(f.first);
    if (dll->open(f.second.c_str(), kOpenMode, true) != 0) {
      const char* error = dll->error();
      pluginLog().RunLog(1, "fm_trapreceiver: trap plug-in %s cannot be loaded: %s", f.first.c_str(),
                         error != nullptr ? error : "?");
      failed.push_back(f.first);
      continue;
    }
    opened.push_back(f.first);
    if (const auto registerNEType = lookup<void (*)()>(*dll, "RegisterNEType")) registerNEType();
    int rows = 0;
    if (reloadScript == nullptr) DalvTools::buildDevTrapProcMap(plugins.back(), rows, names.back(), dispatch);
    AppMsgFunc handler = nullptr;
    if (const auto get = lookup<AppMsgFunc (*)()>(*dll, "GetAppMsgProcessDef")) handler = get();
    appMsg.try_emplace(f.second, handler);
    if (const auto group = lookup<BufferGroupFunc>(*dll, "GetPduBufferGroupID")) bufferGroup.try_emplace(f.second, group);
  }
  if (reloadScript != nullptr) {
    std::string script = *reloadScript;
    reloadResult = DalvTools::ReloadAlmDll(plugins, names, script, dispatch);
  }
  for (const auto& byType : dispatch) {
    for (const auto& byKey : byType.second) registrations += static_cast<int>(byKey.second.size());
  }
  for (const auto& f : mmlFiles) {
    auto* dll = new ACE_DLL(true);
    mmlPlugins.push_back(dll);
    mmlNames.push_back(f.second);
    if (dll->open(f.second.c_str(), kOpenMode, true) != 0) {
      const char* error = dll->error();
      pluginLog().RunLog(1, "fm_trapreceiver: MML plug-in %s cannot be loaded: %s", f.first.c_str(),
                         error != nullptr ? error : "?");
    }
  }
  pluginLog().RunLog(3, "fm_trapreceiver: %zu trap and %zu MML plug-ins loaded from %s, %d registrations",
                     plugins.size(), mmlPlugins.size(), directory.c_str(), registrations);
  return true;
}

void PluginSet::removeStale(const std::string& root) {
  const std::string run = root + kRunDir;
  std::list<std::string> names;
  if (!entries(run, names)) return;
  for (const std::string& name : names) {
    if (name.compare(0, 8, "plugins-") != 0) continue;
    const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
    if (pid <= 0) continue;
    if (pid == ::getpid() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::error_code ec;
      fs::remove_all(run + name, ec);
    }
  }
}

}  // namespace fmrecv
