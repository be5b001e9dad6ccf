// The alarm tables' columns, and an alarm row to and from them.
#include "alarm_row.h"

#include <algorithm>

namespace fmalarm {

namespace {

// Column i of alarmColumns() is field i here; both lists change together.
enum Column {
  cRef, cDevId, cDevType, cAlarmId, cName, cLevel, cCategory, cType, cNeFdn, cFdn, cStatus, cCount,
  cFirstUtc, cFirstNe, cFirstDst, cLastUtc, cLastNe, cLastDst, cLastSeq, cClearUtc, cClearNe, cClearDst,
  cClearSeq, cClearedBy, cAckUtc, cAckedBy, cFieldText, cExtendInfo, cSourceIp, cReceiverId, cNbFilt,
  // Stands last, so its value is the number of columns before it, which alarmValues uses as its
  // vector's size. A new column goes before it.
  cInnerCor, cReason, cRelatedRef, cChangedUtc, cColumns
};

}  // namespace

const char* viewName(View view) {
  switch (view) {
    case View::Current: return "current";
    case View::History: return "history";
    case View::Events: return "events";
    case View::Stored: return "stored";
  }
  return "current";
}

// Compares with viewName, so the spellings stand in one place; the match is exact, case included.
// On false `view` keeps what it held. A new View must join the list below to be found.
bool viewFromName(const std::string& name, View& view) {
  for (View v : {View::Current, View::History, View::Events, View::Stored}) {
    if (name == viewName(v)) {
      view = v;
      return true;
    }
  }
  return false;
}

std::string viewTable(View view, const std::string& prefix) {
  // Three views share one table and no status condition is added here, so the table name alone
  // does not narrow the rows to a view.
  return prefix + (view == View::Stored ? "tbl_alarm" : "tbl_alarmd_alarm");
}

View viewOfStatus(int status) {
  // Any status other than 4 and 6 gives Current, 0 and unknown ones included; Stored is never the
  // answer.
  return status == kStatusHistory ? View::History : status == kStatusEvent ? View::Events : View::Current;
}

const std::vector<std::string>& alarmColumns() {
  static const std::vector<std::string> kColumns = {
      "AlarmRef",    "DevID",       "DevType",      "AlarmID",    "AlarmName",   "AlarmLevel", "Category",
      "AlarmType",   "NEFDN",       "FDN",          "Status",     "RepeatCount", "FirstUtc",   "FirstNeTime",
      "FirstDst",    "LastUtc",     "LastNeTime",   "LastDst",    "LastAlarmSeq", "ClearUtc",  "ClearNeTime",
      "ClearDst",    "ClearAlarmSeq", "ClearedBy",  "AckUtc",     "AckedBy",     "FieldText",  "ExtendInfo",
      "SourceIP",    "ReceiverID",  "NbFiltFlag",   "InnerCorFlag", "Reason",    "RelatedRef", "ChangedUtc"};
  // The number is checked against the enum alone, so a new column stops the build until it is
  // raised here; the names above are matched to the enum by hand.
  static_assert(cColumns == 35, "one column per field");
  return kColumns;
}

void alarmValues(const AlarmRow& r, std::vector<SAParam>& v) {
  // A reused vector will do: each of the 35 positions is assigned below, so no value of an earlier
  // row stays.
  v.resize(cColumns);
  v[cRef].setAsLong(r.ref);
  v[cDevId].setAsLong(r.devId);
  v[cDevType].setAsLong(r.devType);
  v[cAlarmId].setAsLong(r.alarmId);
  v[cName].setAsString(r.name);
  v[cLevel].setAsLong(r.level);
  v[cCategory].setAsLong(r.category);
  v[cType].setAsLong(r.type);
  v[cNeFdn].setAsString(r.neFdn);
  v[cFdn].setAsString(r.fdn);
  v[cStatus].setAsLong(r.status);
  v[cCount].setAsLong(r.count);
  v[cFirstUtc].setAsLong(r.first.utc);
  v[cFirstNe].setAsLong(r.first.neTime);
  v[cFirstDst].setAsLong(r.first.dst);
  v[cLastUtc].setAsLong(r.last.utc);
  v[cLastNe].setAsLong(r.last.neTime);
  v[cLastDst].setAsLong(r.last.dst);
  v[cLastSeq].setAsLong(r.lastSeq);
  v[cClearUtc].setAsLong(r.clear.utc);
  v[cClearNe].setAsLong(r.clear.neTime);
  v[cClearDst].setAsLong(r.clear.dst);
  v[cClearSeq].setAsLong(r.clearSeq);
  v[cClearedBy].setAsString(r.clearedBy);
  v[cAckUtc].setAsLong(r.ackUtc);
  v[cAckedBy].setAsString(r.ackedBy);
  v[cFieldText].setAsString(r.fieldText);
  v[cExtendInfo].setAsString(r.extendInfo);
  v[cSourceIp].setAsString(r.sourceIp);
  v[cReceiverId].setAsString(r.receiverId);
  v[cNbFilt].setAsLong(r.nbFiltFlag);
  v[cInnerCor].setAsLong(r.innerCorFlag);
  v[cReason].setAsString(r.reason);
  v[cRelatedRef].setAsLong(r.relatedRef);
  v[cChangedUtc].setAsLong(r.changedUtc);
}

namespace {

// Positions in alarmColumns() of the columns a change may set.
const std::vector<int> kChanging = {cStatus, cCount,    cLastUtc,  cLastNe,    cLastSeq, cClearUtc, cClearNe,
                                    cClearDst, cClearSeq, cClearedBy, cAckUtc, cAckedBy, cLastDst, cChangedUtc};

}  // namespace

const std::vector<std::string>& changingColumns() {
  static const std::vector<std::string> kNames = [] {
    std::vector<int> positions = kChanging;
    // kChanging is not in table order: LastDst, position 17, is listed after AckedBy, position 25.
    // Sorting a copy restores that order.
    std::sort(positions.begin(), positions.end());
    std::vector<std::string> names;
    for (int p : positions) names.push_back(alarmColumns()[static_cast<std::size_t>(p)]);
    return names;
  }();
  return kNames;
}

void changingValues(const AlarmRow& row, std::vector<SAParam>& values) {
  // Sorted the same way as in changingColumns, so that name i and value i belong to the same
  // column; a change to one order must be made to both.
  static const std::vector<int> kSorted = [] {
    std::vector<int> positions = kChanging;
    std::sort(positions.begin(), positions.end());
    return positions;
  }();
  // Scratch for the whole row, kept between calls to spare its allocation; each thread has its
  // own, so callers on several threads need no lock for it.
  thread_local std::vector<SAParam> all;
  alarmValues(row, all);
  values.resize(kSorted.size());
  // values[0] is all[10], Status; values[2] passes over the first occurrence to all[15], LastUtc;
  // the last, values[13], is all[34], ChangedUtc.
  for (std::size_t i = 0; i < kSorted.size(); ++i) values[i] = all[static_cast<std::size_t>(kSorted[i])];
}

AlarmRow readAlarm(const SACommand& cmd, int first) {
  // By position: every query of the service selects alarmColumns() in order; straight into the
  // record, as the service reads many rows at a time.
  const auto n = [&cmd, first](int c) { return static_cast<long long>(cmd.Field(c + first).asLong()); };
  const auto i = [&cmd, first](int c) { return static_cast<int>(cmd.Field(c + first).asLong()); };
  const auto s = [&cmd, first](int c) { return cmd.Field(c + first).asString(); };
  AlarmRow r;
  r.ref = n(cRef);
  r.devId = n(cDevId);
  r.devType = n(cDevType);
  r.alarmId = n(cAlarmId);
  r.name = s(cName);
  r.level = i(cLevel);
  r.category = i(cCategory);
  r.type = i(cType);
  r.neFdn = s(cNeFdn);
  r.fdn = s(cFdn);
  r.status = i(cStatus);
  r.count = n(cCount);
  // The braces fill OccurTime in the order of its members: utc, neTime, dst.
  r.first = {n(cFirstUtc), n(cFirstNe), n(cFirstDst)};
  r.last = {n(cLastUtc), n(cLastNe), n(cLastDst)};
  r.lastSeq = n(cLastSeq);
  r.clear = {n(cClearUtc), n(cClearNe), n(cClearDst)};
  r.clearSeq = n(cClearSeq);
  r.clearedBy = s(cClearedBy);
  r.ackUtc = n(cAckUtc);
  r.ackedBy = s(cAckedBy);
  r.fieldText = s(cFieldText);
  r.extendInfo = s(cExtendInfo);
  r.sourceIp = s(cSourceIp);
  r.receiverId = s(cReceiverId);
  r.nbFiltFlag = i(cNbFilt);
  r.innerCorFlag = i(cInnerCor);
  r.reason = s(cReason);
  r.relatedRef = n(cRelatedRef);
  r.changedUtc = n(cChangedUtc);
  return r;
}

}  // namespace fmalarm
