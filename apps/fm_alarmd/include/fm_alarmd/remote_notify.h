// The interface between fm_alarmd and its remote-notify plug-ins (northbound).
//
// A remote-notify plug-in is a shared library in <root>common/alarm/plugins/fm/remotenotifydll/
// that exports (extern "C", everything else hidden):
//   void* GetRemoteNotifyDllDef(void)   its table (see NotifyRow); called once at load
//   void  FmRemoteNotifyStop(void)      optional: called once when fm_alarmd stops, after the last
//                                       call of any of its functions and before it is unloaded
// The receivers load the same directory and never call the functions: a plug-in opens nothing
// (connections, threads) before its first call.
//
// Table: rows of two pointers, ended by the first row whose procFunc is null. The condition
// text must be writable (the loader trims it in place) and stay valid while the library is
// loaded; a plug-in may fill it from a settings file of its own when the table is asked for.
//
// Register condition: the alarm filter of fm_alarmd's HTTP API written as a query string,
// "word=value&word=value", a value percent-encoded (%26) where it holds "&" or "%"; the empty
// text takes every change. Words: status, level, type, category, device, alarmid, fdn, since,
// until, nb, correlation (as the API reads them) and view (current, history or events: which
// alarms by the status the change left them in). Without view and status every change matches,
// whatever status it left the alarm in. A condition that does not parse is said in the run log
// and its functions are not called.
//
// Calls: every change fm_alarmd commits (a new alarm or event, a repeat, a clear, an
// acknowledgement or its withdrawal) whose alarm, as the change left it, matches the condition,
// in the order of the change log (ChangeSeq), in batches. Each registration (row) has a thread
// and a cursor of its own in the alarm database, advanced when a call reports records delivered:
// a call that fails, or that a crash cuts short, is made again with the same records, so a
// plug-in sees every change at least once and may see a record again (same changeSeq) after a
// failure or a crash. Calls of one registration never overlap; those of different rows of one
// plug-in may run at once on their own threads. A slow or failing plug-in holds no other one
// and not the alarm processing. Only the active fm_alarmd calls plug-ins.
//
// The batch, its records and every text they point to belong to fm_alarmd and are valid for
// the call only.
#pragma once

#include <cstddef>

#include "fm_trapfaultapi/plugin_tables.h"

namespace fmnotify {

// An instant as fm_alarmd's API shows it, converted by the library's time operations. All zero
// and null texts for a time the alarm does not have (an alarm never cleared, say).
struct NotifyTime {
  long long utc;             // UTC seconds since 1970, 0 for none
  const char* utcText;       // CalendarToString: "YYYY-MM-DD HH:MM:SS" UTC
  const char* serverLocal;   // LongTmToString: the server's local time, daylight saving applied
  const char* neLocal;       // the network element's own clock (null when not known)
  long long neDstMinutes;    // daylight-saving minutes the element's record carried
};

// One change and its alarm as the change left it.
struct NotifyRecord {
  unsigned int size;        // sizeof(NotifyRecord) as fm_alarmd built it; fields are only appended
  long long changeSeq;      // the change's number in the change log: 1, 2, 3, ... without gaps
  const char* changeKind;   // "raise", "repeat", "clear", "ack", "unack", "event"
  long long changeUtc;      // when fm_alarmd made the change
  long long alarmRef;       // the alarm's identity for its whole life (AlarmSeq of its first record)
  long long devId;
  long long devType;
  long long alarmId;
  const char* name;
  int level;                // 1 critical, 2 major, 3 minor, 4 warning
  int category;             // 1 fault, 2 recovery notice, 3 event
  int type;                 // alarm type
  int status;               // 1 active, 2 acknowledged, 3 cleared, 4 history, 6 event
  const char* neFdn;
  const char* fdn;
  long long repeatCount;    // occurrences: the raise and each repeat
  NotifyTime first;         // first occurrence
  NotifyTime last;          // last occurrence
  NotifyTime cleared;       // the clearing notice's occurrence, or the operator's moment
  long long clearNoticeSeq;  // AlarmSeq of the notice that cleared it; 0 for an operator
  const char* clearedBy;    // the operator who cleared it ("" for a notice)
  NotifyTime acknowledged;
  const char* ackedBy;
  const char* reason;       // events: "event", "unmatched", "not_clearable", "category"; else ""
  long long relatedRef;     // not_clearable: the alarm the notice was for
  const char* fieldText;    // the alarm's common fields (field OID text)
  const char* extendInfo;
  const char* sourceIp;
  const char* receiverId;
  // The change as the API's event stream sends it ({"seq", "kind", "at", "alarm"}), UTF-8 JSON.
  const char* json;
  std::size_t jsonLength;
};

// Results of a notify function.
enum NotifyResult {
  kNotifyDelivered = 0,  // every record of the batch is delivered
  kNotifyRetry = 1,      // the first `delivered` are; the rest are given again after a pause
};

struct NotifyBatch {
  unsigned int size;             // sizeof(NotifyBatch) as fm_alarmd built it
  const NotifyRecord* records;   // in ChangeSeq order
  unsigned int count;            // 1..NOTIFY_BATCH
  unsigned int delivered;        // out, with kNotifyRetry: records delivered from the first (0 before the call)
  char why[256];                 // out: why a call failed, for the run log (zero-terminated; "" before the call)
};

// Any result other than those above counts as kNotifyRetry. Must not throw.
using NotifyFunc = int (*)(NotifyBatch* batch);
using NotifyStopFunc = void (*)();

// One row of the table, in the layout the library's loader reads.
struct NotifyRow {
  char* conditionText;  // null registers under ""
  NotifyFunc procFunc;
};
static_assert(sizeof(NotifyRow) == sizeof(fmplugin::RemoteNotifyRow) &&
                  offsetof(NotifyRow, procFunc) == offsetof(fmplugin::RemoteNotifyRow, procFunc),
              "a typed row reads as the loader's row");

}  // namespace fmnotify
