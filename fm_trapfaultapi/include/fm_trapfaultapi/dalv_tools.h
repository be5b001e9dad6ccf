// fm_trapfaultapi: the alarm server's tool library.
//
// Every operation is a static member of DalvTools (nearly all), DalvDBTools (the alarm
// configuration loader) or CFMDebugKit (the process-wide debug kit), or one of a few free
// functions. The families below appear in a fixed order; each operation's heading line gives
// its contract and the source file that defines it, so this header is the library's map.
//
// Conventions shared by all families:
// - Outputs are non-const references filled in place; each operation says whether it clears
//   its output first or appends.
// - Bad input is reported by the result and a run-log line, never by an exception (only
//   memory exhaustion passes through). Result values differ by family and are given per
//   operation.
// - Calendar seconds are signed 32-bit seconds since 1970-01-01 00:00:00 UTC; zone values are
//   signed whole minutes east of UTC, without daylight saving.
// - Containers, records and plug-in objects that an operation fills belong to the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

class ACE_DLL;
class ACE_Thread_Mutex;
class Pdu;          // fm_trapfaultapi/platform/snmp.h
class SnmpTarget;   // fm_trapfaultapi/platform/snmp.h
struct AppToDllMsg; // fm_trapfaultapi/platform/snmp.h

// ---- Shared records ----

// Plain date-time record; whether it holds UTC or local time is said by each operation.
struct FM_API DalvDateTimeStrc {
  uint16_t year = 0;   // full Gregorian year (2026, not 126)
  uint8_t month = 0;   // 1..12
  uint8_t day = 0;     // 1..31
  uint8_t hour = 0;    // 0..23
  uint8_t minute = 0;  // 0..59
  uint8_t second = 0;  // 0..59
};

// One common field of an alarm; its text form is "<fieldID>@<fieldValue>", fields joined by ".".
// A fieldValue of 4294967295 (all ones) marks an absent number.
struct FM_API FaultCommFieldStrc {
  int32_t fieldID = 0;
  uint32_t fieldValue = 0xFFFFFFFFu;
  std::string fieldText;
};

// Static configuration of one alarm, kept by GroupID (the device type) and AlarmID. Members the
// configuration loader does not fill keep their defaults.
struct FM_API AlmStaticConStrc {
  uint32_t GroupID = 0;
  uint32_t AlarmID = 0;
  uint8_t Reserved1 = 0;
  uint8_t Reserved2 = 0;
  uint8_t Reserved3 = 0;
  uint8_t AlarmLevel = 0;
  uint8_t DefineField = 0;
  uint8_t PosFieldNum = 0;     // resource positions of ExpFormat plus 1
  uint8_t ClearStrategy = 0;
  uint8_t Reserved4 = 0;
  std::string AlarmName;
  std::string Reserved5;
  std::string ExpFormat;       // the position-info text: "<res>#<nonres>[#<detail>]"
  std::string Reserved6;
  uint32_t Reserved7 = 0xFFFFFFFFu;
  uint32_t Reserved8 = 0;
  uint32_t Reserved9 = 0;
  std::string Reserved10;
  std::string Reserved11;
  std::string Reserved12;
};

// One registration of a trap plug-in's processing function.
struct FM_API strDllProcInfo {
  void* procFunc = nullptr;  // the processing function, inside the plug-in library
  std::string dllName;       // full path of the plug-in that registered it
};

// One registration of a remote-notify plug-in's function.
struct FM_API strRemoteNotifyDllProcInfo {
  void* procFunc = nullptr;
  std::string dllName;
};

// Plain alarm/group identifier pair; the leading member is carried but never read or written by
// the list conversions.
struct FM_API AlarmIDGroupID {
  uint32_t reserved = 0;
  uint32_t alarmID = 0;
  uint32_t groupID = 0;
};

// Trap dispatch map: device type (4294967295 for rows without one) -> trap key -> registrations
// in the order they were made.
using DevTrapProcMap = std::map<unsigned int, std::map<std::string, std::list<strDllProcInfo>>>;

// Status given to RunLogThreadInfo.
enum THREAD_STATUS { THREAD_START = 1, THREAD_EXIT = 2 };

namespace exam {
class CDebugKit;
}

// ---- Library frame and run log ----

// The process-wide debug kit, made on the first call (under the named lock "CFMDebugKit") and
// never destroyed. Defined in frame/debug_kit.cpp.
class FM_API CFMDebugKit {
public:
  // Never null once made; concurrent first calls get the same kit.
  static exam::CDebugKit* getPtr();
  CFMDebugKit& operator=(const CFMDebugKit&) { return *this; }

private:
  // Published with release and read with acquire, so the lock-free first test is race-free.
  static std::atomic<exam::CDebugKit*> m_pDebugKit;
};

class FM_API DalvTools {
public:
  DalvTools& operator=(const DalvTools&) { return *this; }

  // ---- Library frame and run log ----

  // Writes `text` to the tools run log at level 3. A text over 2048 characters is written
  // whole, then as pieces "@" + what followed the first 2048 characters of the previous piece,
  // at most 100 calls in all. Defined in frame/run_log.cpp.
  static void ToolsRunLog(const std::string& text);
  // Logs "[Thread Start|Exit] threadID = 0x<id>.\n" for the calling thread; 0 when written
  // (an empty text for an unknown status), -1 for a null name with a known status. The int is
  // not used. Defined in frame/run_log.cpp.
  static int RunLogThreadInfo(const char* name, int unused, THREAD_STATUS status);

  // ---- Plug-in registry ----

  // Appends "<directory><entry>" for each entry whose name contains ".so" or ".dll" (no
  // separator is added; directory order). 1 when the directory opened, 0 (one level-1 line,
  // list unchanged) when not. Defined in plugins/plugin_discovery.cpp.
  static int GetDllList(const std::string& directory, std::list<std::string>& names);

  // Loads the trap plug-ins (kind 1, <root>common/trapreceiver/plugins/trapdll/) or the MML
  // plug-ins (any other kind, .../mmldll/, only opened). Every directory entry but "." and ".."
  // gets a new ACE_DLL appended to `plugins` and its full path to `names`, in step; then every
  // pair of the two lists, earlier ones included, is opened, and for kind 1: "RegisterNEType"
  // (void(), called after each opening), "GetDevTrapProcDef" (table registered into `dispatch` by
  // buildDevTrapProcMap), "GetAppMsgProcessDef" (returns the handler kept in `appMsg` by path,
  // null when absent) and "GetPduBufferGroupID" (kept in `bufferGroup` by path). Nothing is
  // removed from any container; a path already in `appMsg`/`bufferGroup` keeps its value.
  // Result: 1; 0 when the root or directory is missing, an object cannot be made, or kind 1
  // registered no row ("Can not find default trap dll or mml dll!\n").
  //
  // Ownership and order: the caller owns every ACE_DLL (a failed open leaves an unopened one in
  // the list); destroying it unloads its library. The maps point into the libraries, so clear
  // `dispatch`, `appMsg` and `bufferGroup` first, then delete the objects.
  // Rule for plug-in authors: libraries are opened with ACE's default mode (RTLD_LAZY |
  // RTLD_GLOBAL), so build each plug-in with hidden visibility and export only its entry
  // points (extern "C"); otherwise two plug-ins that define the same internal symbol call each
  // other's code. Entry points and tables are trusted code; texts are trimmed in place.
  // Bad input: an entry that is not a library ("Load Dll file fail:<path>" and the loader's
  // error in UTF-8), a missing entry point (" haven't implement iterface <name>"), a null or
  // blank table text ("_" or type 4294967295), a null table (no rows) are each reported and
  // loading goes on; texts of any length are handled without fixed buffers.
  // Defined in plugins/trap_plugins.cpp.
  static int LoadAlarmDll(int kind, std::list<ACE_DLL*>& plugins, DevTrapProcMap& dispatch,
                          std::map<std::string, int (*)(AppToDllMsg)>& appMsg,
                          std::map<std::string, int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&)>& bufferGroup,
                          std::list<std::string>& names);
  // Registers each row of the plug-in's "GetDevTrapProcDef" table (rows of five pointers:
  // devTypeText, text1, text2, text3, procFunc; a null procFunc ends it) under its device type
  // (4294967295 when blank) and trap key ("<text2>-<text3>-<text1>", "_" for a blank part;
  // "_-_-_" for rows with a device type), appending to existing lists. Adds one to `registered`
  // per row. No symbol (or a null plug-in): nothing, silently. Defined in plugins/trap_plugins.cpp.
  static void buildDevTrapProcMap(ACE_DLL*& plugin, int& registered, std::string& pluginName, DevTrapProcMap& dispatch);

  // Calls each plug-in's "reloadParserScript" (int(std::string), 0 = success) with a copy of
  // `scriptText` and registers its table into `dispatch` again (not emptied first: registrations
  // double unless the caller passes an empty map). Null plug-ins are passed over. Result: -2 when
  // the lists differ in length (nothing done), 0 no failure, 1000 all names failed, 1001 some
  // failed. Defined in plugins/plugin_reload.cpp.
  static int ReloadAlmDll(std::list<ACE_DLL*>& plugins, std::list<std::string>& names, std::string& scriptText,
                          DevTrapProcMap& dispatch);

  // Loads <root>/common/alarm/plugins/fm/remotenotifydll/: one new ACE_DLL per entry appended to
  // `plugins` (owned by the caller; clear `notifyMap` before deleting them), each opened and its
  // "GetRemoteNotifyDllDef" table (rows of two pointers: condition text, procFunc; a null
  // procFunc ends it) registered under the trimmed condition ("" for a null text), appending.
  // 1 when at least one row was registered, else 0. Defined in plugins/remote_notify_plugins.cpp.
  static int LoadRemoteNotifyDll(std::list<ACE_DLL*>& plugins,
                                 std::map<std::string, std::list<strRemoteNotifyDllProcInfo>>& notifyMap);

  // ---- Alarm static configuration ----

  // ---- Field and OID codec, device identity ----

  // ---- Alarm record validation ----

  // ---- Time and time zones ----

  // ---- ASN.1 list conversions ----

  // ---- Alarm query conditions ----

  // ---- Distinguished names ----

  // ---- Messaging and request checks ----

  // ---- Operators and operation log ----

  // ---- Host environment and text utilities ----

private:
  // Static data of the library, constructed at load and destroyed at unload.
  static long m_timezone;             // server zone: minutes east of UTC, standard time
  static int m_bDelBracketFlag;       // 1 at load
  static std::map<unsigned long, std::string> m_mapErrorCodeDesc;  // filled by the error-table reader
  static std::string m_szSeparator;   // NE DN separator, filled once on first use
  static ACE_Thread_Mutex m_Mutex;    // serialises the ASN.1 dump files
};

// Alarm configuration loader and its own run log.
class FM_API DalvDBTools {
public:
  DalvDBTools& operator=(const DalvDBTools&) { return *this; }

  // ---- Alarm static configuration ----

private:
  static exam::CDebugKit m_oDebug;    // the loader's own run log
};

// ---- Free functions ----
