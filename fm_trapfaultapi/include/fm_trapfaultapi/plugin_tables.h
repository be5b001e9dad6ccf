// The tables that plug-ins hand to the library's loaders, and the two values the trap dispatch
// map uses for rows keyed by device type. Plug-ins and the programs that dispatch to them build
// against this header, so the layout the loaders read is written once.
#pragma once

#include <cstddef>

namespace fmplugin {

// One row of a trap plug-in's processing table (returned by "GetDevTrapProcDef"): five
// pointer-sized words; the first row whose procFunc is null ends the table. The texts must be
// writable (the loader trims them in place) and stay valid while the library is loaded.
// Proc is the processing function's type as the plug-in and its caller agree on it; the loader
// reads it as a plain address.
template <typename Proc = void*>
struct BasicDevTrapProcRow {
  char* devTypeText;  // device type in decimal; null or blank: the row is keyed by its texts
  char* text1;        // third part of the trap key
  char* text2;        // first part
  char* text3;        // second part
  Proc procFunc;
};
using DevTrapProcRow = BasicDevTrapProcRow<>;
static_assert(sizeof(DevTrapProcRow) == 5 * sizeof(void*), "a processing-table row is five words");

// One row of a remote-notify plug-in's table (returned by "GetRemoteNotifyDllDef"); the first row
// whose procFunc is null ends the table.
struct RemoteNotifyRow {
  char* conditionText;  // register condition; null registers under ""
  void* procFunc;       // fm_alarmd calls it as int(fmnotify::NotifyBatch*) (fm_alarmd/remote_notify.h)
};
static_assert(sizeof(RemoteNotifyRow) == 2 * sizeof(void*), "a remote-notify row is two words");

// Device type under which rows without one are registered in the dispatch map (4294967295).
constexpr unsigned int kNoDevType = 0xFFFFFFFFu;
// Trap key of every row registered under a device type: it takes every trap of that type.
constexpr const char kAnyTrapKey[] = "_-_-_";

}  // namespace fmplugin
