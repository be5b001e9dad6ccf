// Internal: the plug-in directories and the directory scan shared by the plug-in loaders.
#pragma once

#include <functional>
#include <list>
#include <string>

class ACE_DLL;

namespace fm_plugins {

// Directory texts appended to the install root (which ends with "/").
constexpr const char* kTrapDir = "common/trapreceiver/plugins/trapdll/";
constexpr const char* kMmlDir = "common/trapreceiver/plugins/mmldll/";
constexpr const char* kRemoteNotifyDir = "/common/alarm/plugins/fm/remotenotifydll/";

// Calls `onEntry` with each entry name of the directory in the order the layer gives them,
// until the end, the first failed read, or `onEntry` answers false. False when the directory
// cannot be opened.
bool forEachEntry(const std::string& directory, const std::function<bool(const char*)>& onEntry);

// <root><subdir>, or false after writing `rootFailText` through the tools run log.
bool pluginDirectory(const char* rootFailText, const char* subdir, std::string& directory);

// Appends one unopened ACE_DLL (closing its library on destruction) per entry but "." and ".."
// to `plugins` and its full path to `names`, writing `pathPrefix` + path per entry. False after
// the run-log line when the directory cannot be opened or an object cannot be made; what was
// appended stays with the caller.
bool scanPluginDirectory(const std::string& directory, const char* pathPrefix, std::list<ACE_DLL*>& plugins,
                         std::list<std::string>& names);

// Trims a table text in place; "" for null.
const char* trimmedText(char* text);

}  // namespace fm_plugins
