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

  // ---- Alarm query conditions ----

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
