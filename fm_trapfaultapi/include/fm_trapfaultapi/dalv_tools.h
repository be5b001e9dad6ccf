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
#include <set>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"
#include "fm_trapfaultapi/platform/fm_common_query_cond.h"

class ACE_DLL;
class ACE_Thread_Mutex;
class ASNUCList;
class ASNULList;
class AsnAlarmIDGroupIDList;
class OvixCmdMSG;
using CmdMSG = OvixCmdMSG;  // the task manager's command message (fm_trapfaultapi/platform/ovixtaskmgr.h)
class OvixTaskMgr;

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

  // ---- Alarm record validation ----

  // ---- Time and time zones ----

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
