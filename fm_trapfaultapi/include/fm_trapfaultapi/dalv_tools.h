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

  // ---- Alarm static configuration ----

  // ---- Field and OID codec, device identity ----

  // Field OID text: "<fieldID>@<fieldValue>" per field joined by "."; the plain form is numbers
  // joined by "." with no "@". 4294967295 (all ones) marks an absent number: writers refuse it,
  // readers stop at it. Numbers are unsigned decimal digits; one beyond 4294967295 (of any
  // length) reads as 4294967295. No operation here logs or throws.

  // Writes the fields joined by "." (a negative fieldID keeps its "-"); out is emptied first,
  // and stays empty for count <= 0 or a null array. Always -1. Defined in codec/field_oid.cpp.
  static int ParamsToOID(const FaultCommFieldStrc* fields, int count, std::string& out);
  // Writes the numbers joined by "."; out is emptied first. -1 when written (nothing for
  // count <= 0 or a null array); 0 with out empty when an element is 4294967295.
  // Defined in codec/field_oid.cpp.
  static int ParamsToOID(const unsigned int* values, int count, std::string& out);

  // Replaces out by the fields of the pair form before the first "#"; all ones or a 19-digit
  // value ends the walk keeping what was read; a bad text (bad byte, misplaced "@" or ".", an
  // identifier of 20 digits or over 2147483647, no last value) empties out.
  // Defined in codec/field_oid.cpp.
  static void OIDToParams(const std::string& text, std::list<FaultCommFieldStrc>& out);
  // As the list form, appending the fields read to out (not emptied); a bad text appends none.
  // Defined in codec/field_oid.cpp.
  static void OIDToParams(const std::string& text, std::vector<FaultCommFieldStrc>& out);
  // Text with an "@": appends the fieldValues the list form reads. Else out is replaced by the
  // plain form's numbers ("" gives 0, "12.4." 12, 4, 0), all ones ends the walk keeping what was
  // read, any other byte than a digit or "." empties out. Defined in codec/field_oid.cpp.
  static void OIDToParams(const std::string& text, std::list<unsigned int>& out);

  // Appends (0, value) per field of the pair form (identifier digits checked, not kept); the
  // number after the first "#" goes into the last element's fieldID. 1, or 0 on a bad text or
  // tail, keeping what was appended. Defined in codec/field_oid.cpp.
  static int VokCvtStrOID2CommField(const std::string& text, std::vector<FaultCommFieldStrc>& out);
  // Walks as VokCvtStrOID2CommField, appending each value to out (not emptied); a tail after
  // "#" is ignored. 1, or 0 on a bad text, keeping what was appended.
  // Defined in codec/field_oid.cpp.
  static int VokCvtStrOID2IntList(const std::string& text, std::list<unsigned int>& out);
  // Number of "@" in the whole text, also after a "#"; 0 for "". Defined in codec/field_oid.cpp.
  static int VokGetOIDSize(const std::string& text);

  // ---- Alarm record validation ----

  // ---- Time and time zones ----

  // ---- ASN.1 list conversions ----

  // ---- Alarm query conditions ----

  // ---- Distinguished names ----

  // ---- Messaging and request checks ----

  // ---- Operators and operation log ----

  // ---- Host environment and text utilities ----

  // Text utilities
  // Texts are bytes of the local multi-byte code page; high-bit bytes pair into two-byte
  // characters by parity (every second one closes a character).

  // The first size bytes of text, size - 1 when the size-th byte leaves a character open, the
  // whole text when shorter; "" for size < 1. Defined in host/text_utils.cpp.
  static std::string TruncStrBySize(const std::string& text, int size);
  // Replaces pieces by text cut at the last "\r\n" starting at or before byte size (dropped),
  // else after size bytes; the rest (shorter than size, maybe "") is the last piece. size < 1
  // gives the whole text as one piece. Defined in host/text_utils.cpp.
  static void SplitStrBySize(std::list<std::string>& pieces, const std::string& text, int size);
  // Removes every "\n" and "\r" byte of text in place. Defined in host/text_utils.cpp.
  static void CleanEnterSymbol(std::string& text);
  // The bytes "0".."9" of text, in order. Defined in host/text_utils.cpp.
  static std::string FilterNotNumberChar(const std::string& text);
  // The process-wide bracket flag (1 at load), set and read by callers only; thread-safe.
  // Defined in host/text_utils.cpp.
  static void SetDelBracketFlag(int value);
  static int GetDelBracketFlag();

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
