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
namespace SNACC {
class AsnType;
}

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

// The network manager's run mode read from vok.cfg (VokGetNMRunMode); each number is kept in
// its width (low bits only).
struct FM_API RunModeDef {
  uint8_t runStyle = 0;   // NMRunStyle
  uint16_t trapPort = 0;  // NMReceiveTrapPort
};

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
  // Reads <res>/fault_errorcode.xml (areas, descriptions, parameters named by code) into the
  // error table; a code already present keeps its first text. 33000 when the whole file was
  // read, 33002 on any failure (one Error line; entries read before it stay).
  // Defined in frame/error_table.cpp.
  static int ReadErrorcodeFromXml();
  // The description of `code`, or "Unknown error". Defined in frame/error_table.cpp.
  static std::string getErrorString(const unsigned long& code);
  // Appends one block (70 "+", local time "YYYY-MM-DD hh:mm:ss", the value's printed form, 70
  // "-") to <root>var/logs/mrblog/<name>.txt, one dump at a time in the process. A null value
  // does nothing. Defined in frame/asn_dump.cpp.
  static void printASN2File(SNACC::AsnType* value, const std::string& name);

  // ---- Plug-in registry ----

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

  // IP addresses
  // Non-zero when `text` is a dotted IPv4 address (IsIPV4) or a colon IPv6 address, short or
  // full form (IsIPV6); names are not resolved. Defined in host/ip_address.cpp.
  static int IsIPV4(const std::string& text);
  static int IsIPV6(const std::string& text);
  // 1 when both texts are the same address of the same family, else 0 (also for two equal texts
  // that are no addresses). Defined in host/ip_address.cpp.
  static int BIPEquals(const std::string& a, const std::string& b);
  // "%d.%d.%d.%d" of bits 31-24, 23-16, 15-8, 7-0 of `address`, in one static buffer of 128
  // bytes that every call overwrites (copy it before another thread calls).
  // Defined in host/ip_address.cpp.
  static char* ConvertIp_nToA(unsigned int address);
  // The host's name, or "localhost" when it cannot be had. Defined in host/ip_address.cpp.
  static std::string VokGetHostName();
  // Reads <root>etc/conf/vokfloatip.cfg: 1 with `address` set when ENABLE_FLOAT_IP is 1 and
  // FLOAT_IP holds at least 7 characters, else 0 with `address` untouched.
  // Defined in host/ip_address.cpp.
  static int VokGetFlowIP(std::string& address);

  // Run mode
  // Reads NMRunStyle and NMReceiveTrapPort of <conf>/vok.cfg into `mode` (low 8 and 16 bits of
  // their decimal values). 1 when both were read, else 0 (runStyle stays written when only the
  // port is missing). Defined in host/run_mode.cpp.
  static int VokGetNMRunMode(RunModeDef& mode);

  // Directories, dump files and commands
  // On this platform absolute paths begin with "/" and the separator is "/": a path beginning
  // with "\" is refused (0x8FFFFE3), every "\" is read as "/", and "//" is refused (0x8FFFFC2).
  // 0 when a test file can be created (and is removed again) in `directory`; 0x8FFFFC2 for an
  // empty text or a directory that cannot be opened; 0x8FFFFC1 for one that cannot be read or
  // written. Defined in host/dirs_and_commands.cpp.
  static int TestDirRight(const std::string& directory);
  // Appends "-*.txt" (kind 0), "-*.html" (1) or "-*.csv" (2) and gives 0; any other kind leaves
  // `name` alone and gives 0x8FFFFE3. Defined in host/dirs_and_commands.cpp.
  static int addSuffixToDumpFileName(int kind, std::string& name);
  // Sets `directory` to "/" + name + "/", creating it (mode 0755, handed to the server's user)
  // when TestDirRight does not pass it. Defined in host/dirs_and_commands.cpp.
  static void checkAddServerDump(std::string& directory, const std::string& name);
  // Appends "/" unless `path` ends with "/" or "\"; an empty path stays empty.
  // Defined in host/dirs_and_commands.cpp.
  static void addSeparatorToPath(std::string& path);
  // Runs `command` with /bin/sh -c and waits for it; its output is discarded, its start and exit
  // status are not reported. Defined in host/dirs_and_commands.cpp.
  static void VokExeSysCmd(std::string& command);
  // Runs the SQL script file `script` with the client of the database named by DB_URL in
  // <conf>/fmdb.cfg (sqlite3 or psql), without a shell, and waits for it. The password (the
  // caller's PGPASSWORD, else the owner-only file DB_PASSWORD_FILE of fmdb.cfg) reaches the
  // client only through its environment. Defined in host/dirs_and_commands.cpp.
  static void VokExeIsqlCmd(std::string& script);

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

// Strict weak ordering of address texts for ordered containers: IPv4 addresses (by number) before
// IPv6 addresses (by their 16 bytes) before texts that are no address (by string order); two
// forms of one address are equivalent. Defined in host/ip_address.cpp.
FM_API bool ipLess(const std::string& a, const std::string& b);
