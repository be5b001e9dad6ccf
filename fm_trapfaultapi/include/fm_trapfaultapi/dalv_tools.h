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
#include <iosfwd>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"
#include "fm_trapfaultapi/platform/fm_common_query_cond.h"

// ---- Types the operations name, declared here and defined by their own headers ----

// ASN.1 runtime and the server's message types (fm_trapfaultapi/platform/asn_messages.h).
namespace SNACC {
class AsnType;
class AsnInt;
class AsnOcts;
class AsnDistinguishedResource;
class AsnDalvDateTimeStrc;
class AsnEmsIfZoneInfo;
}  // namespace SNACC
using SNACC::AsnDistinguishedResource;
using SNACC::AsnInt;
using SNACC::AsnOcts;
class ASNUCList;
class ASNULList;
class AsnAlarmIDGroupIDList;

// Fault-management common and client libraries (fm_trapfaultapi/platform/fm_common.h).
namespace Ovixfm {
class AlmRecord_t;
struct ClientOPInfo_t;
template <int N>
struct FMSmartPointPoolLockStrategy;
template <typename T, typename LockStrategy>
class FMSmartPoint;
}  // namespace Ovixfm

// Diagnostics (fm_trapfaultapi/platform/debugkit.h).
namespace exam {
class CDebugKit;
}  // namespace exam

// ACE, SNMP (fm_trapfaultapi/platform/snmp.h), the task manager
// (fm_trapfaultapi/platform/ovixtaskmgr.h) and the common database's zone record.
class ACE_DLL;
class ACE_Thread_Mutex;
class Pdu;
class SnmpTarget;
struct AppToDllMsg;
class KtsnmpPdu;
class OvixCmdMSG;
using CmdMSG = OvixCmdMSG;  // the task manager's command message
class OvixTaskMgr;
struct CZoneInfo;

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
  // does nothing; a name holding "/" or NUL is refused with a run-log line.
  // Defined in frame/asn_dump.cpp.
  static void printASN2File(SNACC::AsnType* value, const std::string& name);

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

  // Parses "<res>#<nonres>[#<detail>]" into resource positions (low 8 bits of each number, at
  // most 16), non-resource and detail items; the three lists are emptied first. 1 on success, 0
  // with a level-1 run-log line (no "#", more than 16 positions). almID and devType only serve
  // the log. Defined in alarmcfg/pos_info.cpp.
  static int VokParsePosInfo(unsigned int almID, unsigned int devType, const std::string& posInfo,
                             std::list<unsigned char>& resList, std::list<std::string>& nonResList,
                             std::list<std::string>& detailList);
  // Splits a comma-separated text into its non-empty items (the list is emptied first, except
  // for an empty text, which leaves it as it was). Always 1. Defined in alarmcfg/pos_info.cpp.
  static int VokBreakStringIntoList(const std::string& text, std::list<std::string>& items);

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
  // value ends the walk keeping what was read; an identifier over 2147483647 (up to 19 digits)
  // reads as 2147483647; a bad text (bad byte, misplaced "@" or ".", an identifier of 20 digits
  // or more, no last value) empties out.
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

  // Device identity. Defined in codec/device_identity.cpp.
  // The device identifier of a field text: the number after the first "@" of the text before
  // the first "." (the whole text when there is no "@"), so "12.4" gives 12.
  static unsigned int VokGetDevID(std::string& oid);
  // 1 for the device types 3, 5, 12, 13 and 14, else 0.
  static int VokIsRovaByDevTypeID(unsigned short devType);
  // The resource text "MainType<n>", or n in decimal when there is none.
  static std::string VokGetMainTypeByEnum(unsigned int mainType);
  // Resource identifiers of a "/"-separated number text into exactly 8 entries (emptied first):
  // a text containing "/OMC=Local NM" gives 1 and seven -1; otherwise the numbers in order
  // (pieces converting to 0 without holding a "0" skipped, numbers beyond the eighth dropped),
  // the rest -1 in mode 1 and 0 in every other mode.
  static void Comfield2ResID(int fillMode, const std::string& resource, std::vector<int>& ids);

  // ---- Alarm record validation ----

  // Checks the record member by member in a fixed order, cutting over-long members on the way
  // (ExtendInfo to 250 characters); false with one level-3 line naming the first failed check.
  // Defined in alarmcheck/record_validation.cpp.
  static bool CheckAlmValid(
      const Ovixfm::FMSmartPoint<Ovixfm::AlmRecord_t, Ovixfm::FMSmartPointPoolLockStrategy<10>>& record);
  // Sets the occurrence times from `utcTime` (calendar seconds): UTC, the NE's local time and
  // the daylight-saving value, from the NE's zone. A null record is ignored.
  // Defined in alarmcheck/record_validation.cpp.
  static void ConvertAlmTime(int utcTime, Ovixfm::AlmRecord_t* record);

  // ---- Time and time zones ----
  // Calendar seconds are signed 32-bit: a time from 2038-01-19 03:14:08 UTC on is refused with
  // the operation's failure result (or -1 seconds where there is none), never wrapped.

  // The server's zone: minutes east of UTC, standard time (480 for UTC+08:00), never
  // including daylight saving. Defined in time/zone_shift.cpp.
  static long GetServerTimeZone();
  // Re-reads the zone (`TZ`) for the local conversions and sets the server's zone from it;
  // conversions running meanwhile see the old or the new zone. Defined in time/zone_shift.cpp.
  static void ReSetServerTimeZone();
  // Seconds to add to a time of `fromZone` to express it in `toZone`: (toZone - fromZone) * 60,
  // no checks (wraps as 64-bit two's complement). Defined in time/zone_shift.cpp.
  static long GetSecondValueBetweenTimeZone(long fromZone, long toZone);

  // UTC record -> calendar seconds: 1, or 0 with seconds -1 when the result is -1 or does not
  // fit. Fields out of range carry as mktime does (day 32 of January is 1 February); daylight
  // saving never enters. Defined in time/calendar.cpp (ASN.1 form: time/calendar_asn.cpp).
  static int ConvertUTCStrcToCalendar(const DalvDateTimeStrc& record, long& seconds);
  static int ConvertUTCStrcToCalendar(const SNACC::AsnDalvDateTimeStrc& record, long& seconds);
  // Calendar seconds -> UTC record: 1; 0 with the record untouched for negative seconds or
  // seconds past 2038-01-19 03:14:07. Defined in time/calendar.cpp and time/calendar_asn.cpp.
  static int ConvertCalendarToUTCStrc(const long& seconds, DalvDateTimeStrc& record);
  static int ConvertCalendarToUTCStrc(const long& seconds, SNACC::AsnDalvDateTimeStrc& record);
  // Local record -> calendar seconds, daylight saving decided by the zone (a skipped time moves
  // forward by the gap, a repeated one reads as its earlier instant). Always 1; seconds -1 when
  // the time cannot be converted. Defined in time/calendar.cpp and time/calendar_asn.cpp.
  static int VokCvtTime2Int(DalvDateTimeStrc& record, long& seconds);
  static int VokCvtTime2Int(SNACC::AsnDalvDateTimeStrc& record, long& seconds);
  // Calendar seconds -> local record, daylight saving applied: 1; seconds <= 0 write the zero
  // record (1); 0 with the record untouched when the local conversion fails or the seconds do
  // not fit. Defined in time/calendar.cpp and time/calendar_asn.cpp.
  static int VokCvtInt2Time(long seconds, DalvDateTimeStrc& record);
  static int VokCvtInt2Time(long seconds, SNACC::AsnDalvDateTimeStrc& record);
  // The current local wall-clock time: 1; 0 with the record untouched from 2038-01-19
  // 03:14:08 UTC on. Defined in time/calendar.cpp.
  static int VokGetArriveTime(DalvDateTimeStrc& record);
  // 1 when year 1970-2038, month 0-12, day 0-31 (30 in April, June, September, November; 28
  // or 29 in February), hour 0-23, minute 0-60 and second 0-60, else 0. Defined in
  // time/calendar_asn.cpp.
  static int VokTimeValid(SNACC::AsnDalvDateTimeStrc& record);

  // Shifts `source` from `fromZone` to `toZone` (minutes east, no daylight saving): 1 with
  // `dest` written; 0 with `dest` untouched and a run-log line when the source does not fit
  // or the shifted time is negative or does not fit. Defined in time/zone_shift.cpp.
  static int GetDestStrcTime(const DalvDateTimeStrc& source, long fromZone, long toZone,
                             DalvDateTimeStrc& dest);
  // The record, read as UTC, shifted in place into `zone`: 1; 0 with the record untouched.
  // Defined in time/zone_shift.cpp.
  static int AdjustTime(DalvDateTimeStrc& record, long zone);
  // The current UTC time: 1; 0 with the output untouched. Defined in time/dst.cpp.
  static int VokGetCurrentUTCTime(DalvDateTimeStrc& out);
  // The current time in the server's zone without daylight saving: 1 / 0 (output untouched).
  // Defined in time/dst.cpp.
  static int VokGetCurrentLocalStandardTime(DalvDateTimeStrc& out);
  // 1 when daylight saving is in force now on the server, else 0. Defined in time/dst.cpp.
  static int ServerHasDst();
  // The daylight-saving shift in force now, in minutes (0 when none): 1; 0 with 0 minutes when
  // a local conversion fails. Defined in time/dst.cpp.
  static int GetDstValue(long& minutes);

  // Local date "YYYY-MM-DD" and time "HH:MM:SS" of calendar seconds: -1; 0 with the outputs
  // untouched for negative seconds, seconds that do not fit or a failed conversion.
  // Defined in time/time_text.cpp.
  static int LongTmToString(long seconds, std::string& date, std::string& time);
  // "YYYY-MM-DD HH:MM:SS" local: -1; 0 with the output left empty (it is cleared first).
  // Defined in time/time_text.cpp.
  static int LongTmToString(long seconds, std::string& dateTime);
  // "YYYY-MM-DD HH:MM:SS" UTC: 1; 0 with the output untouched. Defined in time/time_text.cpp.
  static int CalendarToString(long seconds, std::string& dateTime);
  // The record's own fields as date and time texts: -1 for year 1980-9999, month <= 12,
  // day <= 31, hour <= 24, minute <= 60, second <= 60; else 0, both outputs emptied and the
  // run-log line "StrcTmToString error:..." Defined in time/time_text.cpp.
  static int StrcTmToString(DalvDateTimeStrc& record, std::string& date, std::string& time);
  // Numeric date (year * 10000 + month * 100 + day) and time (hour * 10000 + minute * 100 +
  // second) in decimal, no range check: 33000; 33002 with the outputs untouched when a
  // component is too large to read. Defined in time/time_text.cpp.
  static int ConvertToTime(const SNACC::AsnDalvDateTimeStrc& record, std::string& date,
                           std::string& time);
  // Cuts the local range start..end into per-day segments appended to `starts` and `ends`
  // (not cleared): a range of at most 24 hours stays one segment; otherwise the first runs to
  // 23:59:59 of its day, whole days follow and the last runs from 00:00:00 to `end`. 1; 0 when
  // start is later than end or a time cannot be converted (segments already appended stay).
  // Defined in time/time_segment.cpp.
  static int VokAnalyzeTimeSegment(DalvDateTimeStrc& start, DalvDateTimeStrc& end,
                                   std::list<DalvDateTimeStrc>& starts,
                                   std::list<DalvDateTimeStrc>& ends);

  // ASN.1 zone -> record: the zone value always; true at once when the daylight-saving value
  // is absent or 0 (the rest untouched); false when a rule is missing; else every value is
  // copied and the record's CheckSelfValid() answers (false also for a component too large to
  // read, positions 2 to 18 then untouched). Defined in time/zone_info.cpp.
  static bool ConvertZoneInfoAsnToStruct(SNACC::AsnEmsIfZoneInfo& source, CZoneInfo& target);
  // Record -> ASN.1 zone: the zone value always; with a daylight-saving value of 0 the optional
  // components keep what they held; else they are made if absent and set. Defined in
  // time/zone_info.cpp.
  static void ConvertZoneInfoStructToAsn(CZoneInfo& source, SNACC::AsnEmsIfZoneInfo& target);

  // ---- ASN.1 list conversions ----
  //
  // Element i of a flag list carries bit i of a mask (1 set, 0 clear). Identifier lists hold
  // unsigned 32-bit values with their bit pattern as signed integers (4294967295 is -1 there).
  // Reading a list moves its cursor: one list is read by one thread at a time.

  // Appends `count` flags for bits 0..count-1 of `mask` (0 for bits past its width; nothing for
  // count <= 0); the list is not cleared. Returns 1. Defined in asnlist/numeric_lists.cpp.
  static int VokCvtUC2List(unsigned char mask, ASNUCList& list, int count);
  static int VokCvtUS2List(unsigned short mask, ASNUCList& list, int count);
  // Rebuilds the mask from the first min(count, Count()) elements: element i's low 8 bits,
  // shifted left by i, ORed in and cut to the mask's width (so a 2 at position 3 sets bit 4).
  // The mask starts at 0. Returns 1. Defined in asnlist/numeric_lists.cpp.
  static int VokCvtList2UC(ASNUCList& list, unsigned char& mask, int count);
  static int VokCvtList2US(ASNUCList& list, unsigned short& mask, int count);
  // Clears `ids` (`pairs`), then copies every element in list order. Returns 1.
  // Defined in asnlist/numeric_lists.cpp.
  static int VokCvtListAsn2C(ASNULList& list, std::vector<unsigned int>& ids);
  static int VokCvtListAsn2C(AsnAlarmIDGroupIDList& list, std::vector<AlarmIDGroupID>& pairs);
  // Appends every identifier (pair: alarmID and groupID) in order; the list is not cleared.
  // Returns 1. Defined in asnlist/numeric_lists.cpp.
  static int VokCvtListC2Asn(const std::vector<unsigned int>& ids, ASNULList& list);
  static int VokCvtListC2Asn(const std::vector<AlarmIDGroupID>& pairs, AsnAlarmIDGroupIDList& list);

  // SQL value list of the flagged items: " (2,4,5) " when elements 1, 3 and 4 (from 0) have a
  // non-zero low byte (item number = position + 1); "" when none is flagged. Returns 1. Lists
  // longer than 255 elements are not supported. Defined in asnlist/string_lists.cpp.
  static int VokCvtList2SQL(ASNUCList& flags, std::string& sql);
  // Writes the list's identifiers in list order as "%u" joined by "," ("12,34"; "" for an
  // empty list). The text is cleared first. Returns 1. Defined in asnlist/fault_id_lists.cpp.
  static int VokCvtFaultIDList2Str(ASNULList& ids, std::string& text);

  // Writes the set's identifiers in ascending order as "%u" joined by "," ("1,3,5"; "" for an
  // empty set). The text is cleared first. Returns 1. Defined in asnlist/fault_id_lists.cpp.
  static int VokCvtFaultIDList2Str(const std::set<unsigned int>& ids, std::string& text);
  // Reads comma-separated decimal identifiers into `ids` (added to, never cleared). An empty
  // piece ("1,,2", ",1") reads 0. Returns 1, or 0 at a character that is neither digit nor
  // comma, a piece of 14 or more digits, or a trailing comma; what was inserted before stays.
  // A piece keeps the low 32 bits of its value. Defined in asnlist/fault_id_lists.cpp.
  static int VokCvtStr2FaultIDList(const std::string& text, std::set<unsigned int>& ids);
  // Clears `texts`, then appends each element's signed decimal text ("3", "-1"). 33000; for a
  // null list 33002 and the run-log line "DalvTools::UCListToStringList, lstSource is NULL!".
  // Defined in asnlist/string_lists.cpp.
  static int UCListToStringList(ASNUCList* list, std::list<std::string>& texts);
  // The same for identifiers, written signed (4294967295 gives "-1"). Always 33000; a null list
  // logs "DalvTools::ULListToStringList lstSource is NULL! ". Defined in asnlist/string_lists.cpp.
  static int ULListToStringList(ASNULList* list, std::list<std::string>& texts);

  // ---- Alarm query conditions ----

  // Clears `values`, then for query kind 1 appends the status values ("1", "2", "3") selected
  // by the mask of the first four flags (bits 0/1 and bits 2/3 each select a set; the values
  // are their intersection, all three when it is empty or the mask is 16 or more); kind 2
  // gives "6", kind 3 "4", any other kind nothing. Always 33000.
  // Defined in query/status_conditions.cpp.
  static int ConvertToStatus(int queryKind, ASNUCList& flags, std::list<std::string>& values);

  // Appends the category condition (MSG_CATEGORY / CATEGORY, kind 1, value "3" for category
  // 2 and "1" otherwise) and "MSG_CATEGORY AND " to the field list; nothing for category 0 or
  // a category CAlmValidCheck refuses. Defined in query/status_conditions.cpp.
  static void CheckCategary(int category, std::list<Ovixfm::FieldCond_t>& conds, std::string& fields);
  // Clears `texts`, then appends the decimal text of each element's non-zero low byte that
  // CAlmValidCheck accepts as a level (list kind 1) or an alarm type (kind 2), in list order,
  // duplicates kept; any other kind gives nothing. Always 33000.
  // Defined in query/status_conditions.cpp.
  static int UCListToStrList(int listKind, ASNUCList& list, std::list<std::string>& texts);
  // Appends the northbound filter (NBALM_FILT_FLAG / PARAM, kind 1, values "2", "0") and
  // "NBALM_FILT_FLAG AND " to the field list. Defined in query/northbound_conditions.cpp.
  static void ConvertToNBFiltCond(std::list<Ovixfm::FieldCond_t>& conds, std::string& fields);
  // Appends the correlation condition (INNER_COR_FLAG / PARAM8BITAND) and "INNER_COR_FLAG AND ".
  // Correlated alarms sent northbound: query kind 1 or 2 gives that condition kind, any other
  // adds nothing (all alarms). Not sent: kind 2 is refused (33002, nothing added), any other
  // gives kind 1. Otherwise 33000. Defined in query/northbound_conditions.cpp.
  static int ConvertToRootID4NB(int queryKind, std::list<Ovixfm::FieldCond_t>& conds, std::string& fields);
  // Values 2..5 of `cond` are start date, start time, end date, end time (YYYYMMDD, HHMMSS).
  // 33000 for a range CAlmValidCheck accepts whose start is not after its end; 33002 (and a
  // run-log line) for fewer than five values or any refusal. Defined in query/northbound_conditions.cpp.
  static int CheckTimeRangeValid(const Ovixfm::FieldCond_t& cond);
  // Alarm-information condition code for a pair of codes: 1, 2, 7 or 9 by a fixed table;
  // codes outside 0..7 count as the default row. Defined in query/northbound_conditions.cpp.
  static int getFDNAlmInfoCond(int firstCode, int secondCode);

  // ---- Distinguished names ----
  // All through the common database engine; none logs or reports failure. Node paths and
  // FDNs are split at any character of the NE DN separator, fetched from the engine once.
  // Defined in dn/fdn_parsing.cpp.

  // The device holding `fdn`; devId is what the engine leaves in it.
  static void VokGetDevIDByFdn(const std::string& fdn, unsigned int& devId);
  // The FDN of device `devId`; fdn is what the engine leaves in it.
  static void VokGetNeFdnByDevID(const unsigned int& devId, std::string& fdn);
  // The FDN of the network element holding `fdn` (cleared first; empty for an empty FDN,
  // which never reaches the engine).
  static void VokGetNeFdnByFdn(const std::string& fdn, std::string& neFdn);
  // Appends the parts of the FDN's node path ("1//3" gives 1, "", 3; "1/" gives 1).
  static void VokGetLstDnByFdn(const std::string& fdn, std::list<std::string>& parts);
  // The text after the first separator character of `fdn`, or "" when there is none.
  static void VokGetParaDnByFdn(const std::string& fdn, std::string& out);
  // The resource's label (cleared first): 1 when it carries one, else 0.
  static int VokGetResLabelFromResInform(AsnDistinguishedResource& resource, std::string& label);

  // ---- Messaging and request checks ----

  // Command messages handed to the task manager for asynchronous delivery; the task manager
  // owns each message from then on. All return 1 when handed over, 0x8FFFFFD when no message
  // could be made (also for a negative or oversized length), 0x8FFFFFE for a kind other than 0
  // or 10 (members taking a kind). Kind 0 declares dataLen = length, kinds 10 and 11 length + 2.
  // The data's `length` bytes go to offset 50. Defined in messaging/message_send.cpp.
  // Refuses null data with 0x8FFFFF8 and a log line; the only member that tests the data.
  static int SendNBCMsgToOther(void* pData, unsigned int length, unsigned short cmdCode, unsigned char sendMode,
                               unsigned int dstProcId, unsigned short dstProcHandle, unsigned short optB,
                               unsigned short sendTarget, unsigned char kind);
  // Broadcast (sendMode 1) to process `dstProcId`; dstDeskId is left as made.
  static int SendSeverMsgBC(void* pData, int length, unsigned short dstProcId, unsigned short optB,
                            unsigned short cmdCode, unsigned char unused, unsigned char kind,
                            unsigned short sendTarget);
  // Broadcast (sendMode 1) with optB 2 and send target 0.
  static int SendMsgBC(void* pData, int length, unsigned short cmdCode, unsigned short dstProcId, unsigned char kind);
  // Direct send with the caller's send mode, optB 2.
  static int SendMsgNBC(void* pData, int length, unsigned short dstProcId, unsigned short dstProcHandle,
                        unsigned int cmdCode, unsigned char sendMode, unsigned char kind, unsigned short sendTarget);
  // Kind 11 broadcast to desk 1.
  static int SendMsgBCEx(void* pData, int length, unsigned short cmdCode, unsigned short dstProcId);
  // Kind 11 direct send with optA 0; marks the message as ending its session or not.
  static int SendMsgNBCEx(void* pData, int length, unsigned int cmdCode, unsigned char sendMode, int dstProcId,
                          int optB, int sendTarget, unsigned int dstProcHandle, bool sessionEnd);
  // Kind 10 direct send: send target 0 gives sendMode 6 (target left as made), any other 7.
  static int SendMsgNBC(unsigned short dstProcId, unsigned short dstProcHandle, unsigned char optB,
                        unsigned int cmdCode, void* pData, int length, unsigned short sendTarget);
  // Kind 11, sendMode 6, with the send target written.
  static int SendMsgRecover(unsigned short dstProcId, unsigned short dstProcHandle, unsigned char optB,
                            unsigned short cmdCode, void* pData, int length, unsigned short sendTarget);

  // Request legality from the message's token and source address; every doubtful outcome
  // rejects and the token text is never logged. Defined in messaging/request_checks.cpp.
  // 1 when the message carries no token (the server's credential domain), else 0.
  static int isReqFromCredentialDomain(CmdMSG* msg);
  // 1 when the request may be served: no token (credential domain), or a valid token whose
  // access list admits the source address; 0 otherwise.
  static int isLegalMsgToken(CmdMSG* msg);
  // True when the token's access list admits the message's source address.
  static bool checkTokenAndIPConsistent(const std::string& token, CmdMSG* msg);

  // The running task manager of `id` (low 8 bits), or the halted one, which is run again;
  // null when none. Defined in messaging/task_lookup.cpp.
  static OvixTaskMgr* GetTaskMgrByID(int id);
  // Sends the synchronisation-task request (BER of the four values in order, command 2284) to
  // process 56 through OvixOutSendMsg; a refused send is logged. Defined in
  // messaging/message_send.cpp.
  static void SendSyncReqCmd(const unsigned int& value1, const unsigned int& value2, const unsigned int& value3,
                             const unsigned int& value4);

  // ---- Operators and operation log ----

  // Operator identity, confirmed by the security service. An operator it does not confirm
  // becomes the system operator (identifier 1, g_UserMaintain->GetAutoOperatorName()); names
  // are looked up by their first 511 bytes. Each returns 1, or 0 with a log line when
  // g_UserMaintain is null. Defined in oplog/operator_identity.cpp.
  // Identifier first, then name: fills userIdOut, info.userName and info.userID (-1 for the
  // system operator); a name confirmed is kept whole. Either pointer may be null; outputs are
  // untouched when 0 is returned.
  static int GetUserNameAndID(const AsnOcts* userName, const AsnInt* userId, Ovixfm::ClientOPInfo_t& info,
                              int& userIdOut);
  // userIdOut = userId (set first, also for 0) and userNameOut its name, or 1 and the system
  // operator's name.
  static int GetCorrectUser(const int& userId, int& userIdOut, std::string& userNameOut);
  // userNameOut = userName (always) and userIdOut its identifier; an unknown name goes on by
  // identifier 0 (so the system operator unless user 0 exists).
  static int GetCorrectUser(const std::string& userName, int& userIdOut, std::string& userNameOut);

  // Operation log. Outcome codes: 33000 all succeeded, 33001 some failed, 33002 all failed.
  // Labels are GetResString texts, parts joined by Ovixfm::getSeperator(0).
  // Defined in oplog/operation_log.cpp.
  // Replaces detail by the entry's text: counts for type 0 and for type 1 with several objects,
  // the single object's serial and cause for type 1 with at most one; "" and a log line for
  // other types. Always 1.
  static int CreateOperateLog(const std::list<long>& ids, int type, int succeeded, int failed, int result,
                              std::string& detail);
  // Appends TOTAL<total><sep> and SUCCESS<n> (33000), SUCCESS<n><sep>FAILED<n> (33001) or
  // FAILED<n> (33002); another result appends nothing more and logs.
  static void getCommonDetail(int result, int total, int succeeded, int failed, std::stringstream& text);
  // Appends LOG_SERIAL_NUMBER<first id> (type 1, ids not empty), and for 33002 the separator,
  // PROBABLE_CAUSE and the code's description or UNKNOW(ERROR=<code>).
  static void getSingleDetail(const std::list<long>& ids, int type, int result, std::stringstream& text);
  // Writes one entry for the request `msg` (null: nothing) through the security service:
  // "\n" becomes ";", a detail of 4096 bytes or more is cut to 4091 (4090 rather than split a
  // two-byte character) plus "...", client address 0 is logged as 127.0.0.1. An empty detail
  // with result 33001 or 33002 writes nothing. resultFlag 0 and 1 are kept, -1 derives it from
  // the result (0 when 0, else 2), others give 2; log type 1 turns 0/1 into 1 and 2 into 0.
  static void WriteOperLog(CmdMSG* msg, int logType, int result, std::string detail, int resultFlag);
  // The operation log's code for a fault-management result code (a fixed table; others as given).
  static unsigned int getFMMsgOperLogErrCode(unsigned int code);
  // The resource text of `key` (looked up with the key as its own domain), or "".
  static std::string GetResString(std::string& key);
  // OvixGetResString(key) and OvixGetResString(key, domain) as they answer (null: no text).
  static std::string* VokGetResString1(const std::string& key);
  static std::string* VokGetResString2(const std::string& key, std::string& domain);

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
  // Runs the SQL script file `script` with the client of the database that fmdb.cfg names, as
  // the connection pool reads it (sqlite3 on the file, or psql with the whole DB_URL and
  // PGPASSFILE=<DB_PASSFILE>, no password in any environment), without a shell, and waits; the
  // script stops at its first error, and a client that fails is logged with its reason.
  // Defined in host/dirs_and_commands.cpp.
  static void VokExeIsqlCmd(std::string& script);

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

  // m_szSeparator, filled from the engine on first need (once, under a lock).
  static std::string neDnSeparator();
};

// Alarm configuration loader and its own run log.
class FM_API DalvDBTools {
public:
  DalvDBTools& operator=(const DalvDBTools&) { return *this; }

  // ---- Alarm static configuration ----

  // Adds every alarm of tbl_alm_exp_info whose ExpFormat holds "#" to `cfg` (GroupID ->
  // AlarmID -> record; the first row of a pair wins; the map is not emptied). True when the
  // table was read to its end; false on any database failure or unparsable position text, with
  // the rows before it kept. Never throws. Defined in alarmcfg/dalv_database_api.cpp.
  static bool GetAlarmStaticCfg(std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>& cfg);
  // Packed severity/function byte: a high half of 0 takes the low half's value (0x03 -> 0x33).
  // Defined in alarmcfg/dalv_database_api.cpp.
  static void VokModifySevAndFunc(unsigned char& value);

private:
  static exam::CDebugKit m_oDebug;    // the loader's own run log
};

// ---- Free functions ----

// Strict weak ordering of address texts for ordered containers: IPv4 addresses (by number) before
// IPv6 addresses (by their 16 bytes) before texts that are no address (by string order); two
// forms of one address are equivalent. Defined in host/ip_address.cpp.
FM_API bool ipLess(const std::string& a, const std::string& b);
// Device identity. Defined in codec/device_identity.cpp.
// The device identifier of a field text: the number after the first "@" up to the next "."
// ("3@25.7@1" gives 25); 0 when there is no "@" ("12.4" gives 0).
FM_API unsigned int VokGetDevIDByOID(std::string& oid);
// The PDU's EID as dotted decimal sub-identifiers; "" without an EID or with an empty one.
FM_API std::string VokGetStringEID(KtsnmpPdu& pdu);
// The real device type that the common database engine gives for a configured type; 0 when the
// engine has none.
FM_API unsigned short VokGetRealDevType(unsigned int configuredType);
