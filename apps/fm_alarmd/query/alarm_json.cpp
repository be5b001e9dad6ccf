// Alarms as JSON.
#include "alarm_json.h"

#include "fm_trapfaultapi/dalv_tools.h"

namespace fmalarm {

using nlohmann::json;

namespace {

// The two conversions signal success differently: CalendarToString must return exactly 1, while
// for LongTmToString only 0 is a failure. Both helpers turn failure into an empty text.
std::string utcText(long long seconds) {
  std::string text;
  if (DalvTools::CalendarToString(static_cast<long>(seconds), text) != 1) return "";
  return text;
}

std::string localText(long long seconds) {
  std::string text;
  if (DalvTools::LongTmToString(static_cast<long>(seconds), text) == 0) return "";
  return text;
}

// Gives clients null for a time the library could not convert, rather than an empty string.
json textOrNull(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

}  // namespace

const char* levelText(int level) {
  switch (level) {
    case 1: return "critical";
    case 2: return "major";
    case 3: return "minor";
    case 4: return "warning";
    default: return "";
  }
}

const char* statusText(int status) {
  switch (status) {
    case kStatusActive: return "active, unacknowledged";
    case kStatusAcknowledged: return "active, acknowledged";
    case kStatusCleared: return "cleared, unacknowledged";
    case kStatusHistory: return "cleared, acknowledged";
    case kStatusEvent: return "event";
    default: return "stored";
  }
}

OccurrenceTexts occurrenceTexts(const OccurTime& t) {
  // The NE time counts seconds of the element's own clock: shown as UTC, it reads as that clock.
  return {utcText(t.utc), localText(t.utc), utcText(t.neTime)};
}

json occurrenceJson(const OccurTime& t, bool withNe) {
  // Zero marks a time that never happened, so callers can pass an unset time and get null.
  if (t.utc == 0) return nullptr;
  const OccurrenceTexts texts = occurrenceTexts(t);
  json j = {{"utc", t.utc}, {"utcText", textOrNull(texts.utc)}, {"serverLocal", textOrNull(texts.serverLocal)}};
  if (withNe) {
    j["neLocal"] = textOrNull(texts.neLocal);
    j["neDstMinutes"] = t.dst;
  }
  return j;
}

// A change carries no view of its own, so the view is derived from the alarm's status; that
// decides whether the event fields appear. The moment of the change has no NE time, so zeros fill
// those places and the NE part is left out.
json changeJson(const ChangeRow& r) {
  return {{"seq", r.seq},
          {"kind", r.kind},
          {"at", occurrenceJson(OccurTime{r.at, 0, 0}, false)},
          {"alarm", alarmJson(r.alarm, viewOfStatus(r.alarm.status))}};
}

// The fields for clearing and acknowledgement are present in every view and null while unset,
// whereas the reason and the related alarm are added for events only.
json alarmJson(const AlarmRow& r, View view) {
  json j = {
      {"id", r.ref},
      {"view", viewName(view)},
      {"status", r.status},
      {"statusText", statusText(r.status)},
      {"device", {{"id", r.devId}, {"type", r.devType}}},
      {"neFdn", r.neFdn},
      {"fdn", r.fdn},
      {"alarmId", r.alarmId},
      {"name", r.name},
      {"level", r.level},
      {"levelText", levelText(r.level)},
      {"category", r.category},
      {"type", r.type},
      {"count", r.count},
      {"first", occurrenceJson(r.first, true)},
      {"last", occurrenceJson(r.last, true)},
      {"extendInfo", r.extendInfo},
      {"fieldText", r.fieldText},
      {"sourceIp", r.sourceIp},
      {"receiverId", r.receiverId},
      {"nbFilterFlag", r.nbFiltFlag},
      {"correlationFlag", r.innerCorFlag},
      {"storedSeq", {{"first", r.ref}, {"last", r.lastSeq}}},
  };
  json cleared = nullptr;
  if (r.clear.utc != 0) {
    // A notice's clear carries its NE time; an operator's is the server's own moment.
    cleared = occurrenceJson(r.clear, r.clearSeq != 0);
    // The clear's sequence number decides who is named: with clearSeq 812, "by" is null and
    // "noticeSeq" is 812; with 0, "by" holds the operator and "noticeSeq" is null.
    cleared["by"] = r.clearSeq != 0 ? json(nullptr) : json(r.clearedBy);
    cleared["noticeSeq"] = r.clearSeq != 0 ? json(r.clearSeq) : json(nullptr);
  }
  j["cleared"] = cleared;
  json acked = nullptr;
  if (r.ackUtc != 0) {
    acked = occurrenceJson(OccurTime{r.ackUtc, 0, 0}, false);
    acked["by"] = r.ackedBy;
  }
  j["acknowledged"] = acked;
  j["changed"] = occurrenceJson(OccurTime{r.changedUtc, 0, 0}, false);
  if (view == View::Events) {
    j["reason"] = r.reason;
    // A reference of 0 means no related alarm and is sent as null, so clients do not look up an
    // alarm 0.
    j["relatedId"] = r.relatedRef != 0 ? json(r.relatedRef) : json(nullptr);
  }
  return j;
}

// By default the library throws on bytes that are not valid UTF-8, so one damaged alarm text would
// lose the whole reply; replace avoids that. Passing false keeps valid non-ASCII characters
// unescaped, and an indent of -1 gives a single line.
std::string dumpJson(const json& j, int indent) { return j.dump(indent, ' ', false, json::error_handler_t::replace); }

}  // namespace fmalarm
