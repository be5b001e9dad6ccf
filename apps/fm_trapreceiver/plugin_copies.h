// The plug-ins of one load, opened from private copies: the trap and MML plug-in directories
// are copied to <root>var/run/fm_trapreceiver/plugins-<pid>.<n>/ and loaded from there, so that
// a plug-in file overwritten in place (cp new.so old.so) never changes a loaded library. A
// reload builds the next set beside the running one and swaps it in. A set that is destroyed
// unloads its libraries for real; a plug-in that cannot leave the process (see library_pins.h)
// is loaded from one kept copy per content, never once more per reload.
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"

class ACE_DLL;

namespace fmrecv {

// Deletes the plug-in objects of `plugins` (which unloads their libraries) and empties it; the
// maps that point into them are cleared first by the caller.
void destroyPlugins(std::list<ACE_DLL*>& plugins);

class PluginSet {
public:
  using AppMsgFunc = int (*)(AppToDllMsg);
  using BufferGroupFunc = int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&);

  PluginSet() = default;
  // Clears the maps, then unloads the libraries, then removes the copies.
  ~PluginSet();
  PluginSet(const PluginSet&) = delete;
  PluginSet& operator=(const PluginSet&) = delete;

  // Copies the plug-in directories of `root` to the set's own directory (generation `n`) and
  // loads every copy: each trap plug-in's RegisterNEType is called and its table registered;
  // with `reloadScript`, its reloadParserScript is asked too (DalvTools::ReloadAlmDll). False
  // with `why` when the private directory cannot be made or a plug-in file cannot be copied:
  // then nothing of it is loaded. A plug-in that does not open is logged and left out.
  bool load(const std::string& root, unsigned n, const std::string* reloadScript, std::string& why);

  // Removes the copies of receivers that no longer run (and of an earlier run of this pid).
  static void removeStale(const std::string& root);

  // One plug-in file of the set: where it was copied from and to, and its content's name.
  struct Copy {
    std::string source;
    std::string path;     // the copy loaded
    std::string content;  // names the file's bytes
    bool kept = false;    // a kept copy (not in the set's own directory)
  };

  DevTrapProcMap dispatch;
  DevTrapProcMap mmlDispatch;
  std::map<std::string, AppMsgFunc> appMsg;
  std::map<std::string, BufferGroupFunc> bufferGroup;
  std::list<ACE_DLL*> plugins;      // trap plug-ins, in step with names
  std::list<std::string> names;     // the paths of their private copies
  std::list<std::string> sources;   // the files they were copied from, in the same order
  std::list<std::string> opened;    // the sources of the trap plug-ins that opened
  std::list<std::string> failed;    // the sources of the trap plug-ins that did not
  std::list<ACE_DLL*> mmlPlugins;
  std::list<std::string> mmlNames;
  std::string directory;            // the set's own directory, "" before load
  int registrations = 0;            // rows registered in `dispatch`
  int reloadResult = 0;             // of ReloadAlmDll when asked

private:
  std::string m_root;
  std::vector<Copy> m_copies;       // trap and MML plug-ins
};

}  // namespace fmrecv
