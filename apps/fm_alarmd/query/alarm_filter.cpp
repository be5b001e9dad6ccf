// Alarm filters into query conditions, through the library's list and condition operations.
#include "alarm_filter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "fm_apps/text.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/asn_messages.h"
#include "fm_trapfaultapi/platform/result_codes.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmalarm {

namespace {

using Ovixfm::FieldCond_t;

// The limit is checked on the parsed set, so a repeated identifier counts once against it.
constexpr std::size_t kMaxIds = 1000;        // identifiers of one device or alarm id list
constexpr std::size_t kMaxFdnBytes = 1024;   // the FDN columns' width
constexpr long long kLastSecond = 2147483647;  // 2038-01-19 03:14:07 UTC, the last calendar second

// Query kinds of ConvertToStatus: status flags, events, history.
constexpr int kQueryFlags = 1;
constexpr int kQueryEvents = 2;
constexpr int kQueryHistory = 3;
// Lists of UCListToStrList.
constexpr int kListLevels = 1;
constexpr int kListTypes = 2;

// Bits of the status flags as ConvertToStatus reads them: bit 0 alone selects the cleared
// alarms, bit 1 alone the active ones, bit 2 alone the acknowledged, bit 3 alone the
// unacknowledged; the two pairs are intersected.
const std::map<std::string, unsigned char> kStatusBits = {
    {"cleared", 1}, {"active", 2}, {"acknowledged", 4}, {"unacknowledged", 8}};

const std::map<std::string, int> kLevelNames = {{"critical", 1}, {"major", 2}, {"minor", 3}, {"warning", 4}};

// Every parameter, in the order its condition is built (so one filter always gives one SQL text).
const char* const kNames[] = {"view",   "status", "level", "type",  "category", "device", "alarmid",
                              "fdn",    "since",  "until", "nb",    "correlation", "limit", "cursor"};

// Returns false in every case, so a refusing caller can record the reason and leave in one
// statement. The first refusal ends the parse, so one error is reported.
bool fail(FilterError& e, const std::string& parameter, const std::string& reason) {
  e.parameter = parameter;
  e.reason = reason;
  return false;
}

// Cuts at each comma and stops with false at the first empty item, which covers an empty text, a
// leading or trailing comma and "1,,2". For "1,2" the first pass stores "1" and moves start to 2,
// and the second finds no comma, stores "2" and returns true. After false, items holds only what
// was read so far.
bool splitList(const std::string& text, std::vector<std::string>& items) {
  items.clear();
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (items.back().empty()) return false;
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

bool decimal(const std::string& text, long long low, long long high, long long& out) {
  return fmapp::parseInteger(text, low, high, out, fmapp::Sign::None);
}

// Levels or types through UCListToStrList: every value given must come back, in order; the
// library's checks decide which values are valid.
bool codeList(const std::string& parameter, const std::string& text, int listKind, const char* condName,
              AlarmQuery& q, FilterError& e) {
  std::vector<std::string> items;
  if (!splitList(text, items)) return fail(e, parameter, "an empty item in \"" + text + "\"");
  ASNUCList list;
  std::vector<long long> given;
  for (const std::string& item : items) {
    long long v = 0;
    const auto named = kLevelNames.find(item);
    // Names are looked up for levels only, so "major" gives 2 in a level list but is refused as a
    // number in a type list. Numbers are held to 0..255 here, and the library decides below which
    // of them exist.
    if (listKind == kListLevels && named != kLevelNames.end()) {
      v = named->second;
    } else if (!decimal(item, 0, 255, v)) {
      return fail(e, parameter, "\"" + item + "\" is not " + (listKind == kListLevels ? "an alarm level" : "an alarm type"));
    }
    given.push_back(v);
    list.AppendCopy(AsnInt(static_cast<int>(v)));
  }
  std::list<std::string> texts;
  DalvTools::UCListToStrList(listKind, list, texts);
  auto kept = texts.begin();
  // Walks both lists in step to find the value the library left out. If 2, 9, 3 were given and
  // "2", "3" came back, 2 matches, then 9 meets "3" and is the value named in the error.
  for (long long v : given) {
    if (kept == texts.end() || *kept != std::to_string(v)) {
      return fail(e, parameter, std::to_string(v) + " is not a valid " + (listKind == kListLevels ? "alarm level" : "alarm type"));
    }
    ++kept;
  }
  // Reached once every value is accepted, so a refused list adds nothing to the query. The
  // condition and its name in fields are added together, to keep the two in the same order; each
  // name carries its own trailing " AND ".
  FieldCond_t cond(condName, "PARAM", 1);
  for (const std::string& t : texts) cond.addValue(t);
  q.conds.push_back(cond);
  q.fields += std::string(condName) + " AND ";
  return true;
}

// The identifiers pass through a set, so the condition holds them ascending and without repeats:
// 7,3,7 becomes 3 and 7. An empty text is refused before the library is asked, and a result of 0
// from the library counts as a malformed list.
bool idList(const std::string& parameter, const std::string& text, const char* condName, AlarmQuery& q,
            FilterError& e) {
  std::set<unsigned int> ids;
  if (text.empty() || DalvTools::VokCvtStr2FaultIDList(text, ids) == 0) {
    return fail(e, parameter, "\"" + text + "\" is not a comma-separated list of numbers");
  }
  if (ids.size() > kMaxIds) return fail(e, parameter, "more than " + std::to_string(kMaxIds) + " identifiers");
  FieldCond_t cond(condName, "PARAM", 1);
  for (unsigned int id : ids) cond.addValue(std::to_string(id));
  q.conds.push_back(cond);
  q.fields += std::string(condName) + " AND ";
  return true;
}

// Needs q.view to be set already, and runs even without a status parameter: the mask then stays 0,
// and ConvertToStatus still supplies the condition for the current, history and events views.
bool statusCondition(const std::string* status, AlarmQuery& q, FilterError& e) {
  unsigned char mask = 0;
  if (status != nullptr) {
    if (q.view != View::Current) return fail(e, "status", "applies to the current view only");
    std::vector<std::string> items;
    if (!splitList(*status, items)) return fail(e, "status", "an empty item in \"" + *status + "\"");
    for (const std::string& item : items) {
      const auto bit = kStatusBits.find(item);
      if (bit == kStatusBits.end()) {
        return fail(e, "status", "\"" + item + "\" is not active, cleared, acknowledged or unacknowledged");
      }
      // Flags accumulate by OR, so order and repeats do not matter: "active,unacknowledged" gives
      // 2 | 8 = 10, and "active,cleared" gives 2 | 1 = 3.
      mask = static_cast<unsigned char>(mask | bit->second);
    }
  }
  if (q.view == View::Stored) return true;  // the stored alarms have no status
  const int kind = q.view == View::Current ? kQueryFlags : q.view == View::Events ? kQueryEvents : kQueryHistory;
  ASNUCList flags;
  DalvTools::VokCvtUC2List(mask, flags, 4);
  std::list<std::string> values;
  DalvTools::ConvertToStatus(kind, flags, values);
  FieldCond_t cond(kCondStatus, "PARAM", 1);
  for (const std::string& v : values) cond.addValue(v);
  q.conds.push_front(cond);  // first: the status is what every view is read by
  // The name goes to the front as well, so that fields lists the conditions in the same order as
  // conds.
  q.fields = std::string(kCondStatus) + " AND " + q.fields;
  return true;
}

// The UTC date and time numbers of `seconds` as the time-range condition holds them.
bool utcNumbers(long long seconds, std::string& date, std::string& time) {
  AsnDalvDateTimeStrc record;
  // The cast to long loses nothing for the values passed here, since timeCondition keeps both ends
  // within 0..kLastSecond.
  const long s = static_cast<long>(seconds);
  if (DalvTools::ConvertCalendarToUTCStrc(s, record) != 1) return false;
  return DalvTools::ConvertToTime(record, date, time) == ovix_result::kDone;
}

bool timeCondition(const std::string* since, const std::string* until, AlarmQuery& q, FilterError& e) {
  if (since == nullptr && until == nullptr) return true;
  // A side that was not given keeps its default, so the RANGE condition has two ends even for a
  // half-open filter: "since" alone runs up to the last calendar second, "until" alone starts at
  // 0.
  long long start = 0, end = kLastSecond;
  if (since != nullptr && !parseTimeText(*since, start)) {
    return fail(e, "since", "\"" + *since + "\" is no time (YYYY-MM-DD HH:MM:SS, local; ...Z, UTC; or seconds)");
  }
  if (until != nullptr && !parseTimeText(*until, end)) {
    return fail(e, "until", "\"" + *until + "\" is no time (YYYY-MM-DD HH:MM:SS, local; ...Z, UTC; or seconds)");
  }
  FieldCond_t cond(kCondTime, "RANGE", 1);
  std::string d1, t1, d2, t2;
  if (!utcNumbers(start, d1, t1) || !utcNumbers(end, d2, t2)) return fail(e, since ? "since" : "until", "out of range");
  // The field name fills the first place so that the four numbers land in values 2 to 5, where the
  // range check and rangeSeconds look for them.
  cond.addValue(kCondTime);
  for (const std::string* v : {&d1, &t1, &d2, &t2}) cond.addValue(*v);
  if (DalvTools::CheckTimeRangeValid(cond) != ovix_result::kDone) {
    return fail(e, since != nullptr ? "since" : "until", "the range ends before it starts");
  }
  q.conds.push_back(cond);
  q.fields += std::string(kCondTime) + " AND ";
  // These flags tell a bound the client gave from a default one, which since and until alone
  // cannot show, as they receive the defaults too.
  q.hasSince = since != nullptr;
  q.hasUntil = until != nullptr;
  q.since = start;
  q.until = end;
  return true;
}

}  // namespace

bool parseDateTime(const std::string& text, DalvDateTimeStrc& r, bool& utc) {
  unsigned y, mo, d, h, mi, s;
  char sep = 0;
  int used = 0;
  // The %n stores how many characters were consumed but is not counted in the result, so a full
  // match returns 7. For "2024-01-31T13:45:09Z" used becomes 19, and the rest, "Z", marks UTC. The
  // separator is read with %c so that it can be checked, since a plain space in the format would
  // match any run of blanks or none.
  if (std::sscanf(text.c_str(), "%4u-%2u-%2u%c%2u:%2u:%2u%n", &y, &mo, &d, &sep, &h, &mi, &s, &used) != 7) return false;
  if (sep != ' ' && sep != 'T') return false;
  const std::string rest = text.substr(static_cast<std::size_t>(used));
  if (rest != "" && rest != "Z") return false;
  utc = rest == "Z";
  // February has 29 here, which refuses the 30th in any year; the leap year test below then
  // refuses 2023-02-29 and lets 2024-02-29 through.
  static const unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1970 || y > 2038 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return false;
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  // The record is written only after all checks, so a refused text leaves r as it was; utc may
  // already have been set by then.
  r.year = static_cast<uint16_t>(y);
  r.month = static_cast<uint8_t>(mo);
  r.day = static_cast<uint8_t>(d);
  r.hour = static_cast<uint8_t>(h);
  r.minute = static_cast<uint8_t>(mi);
  r.second = static_cast<uint8_t>(s);
  return true;
}

bool parseTimeText(const std::string& text, long long& seconds) {
  long long v = 0;
  // Plain seconds are tried first, so "2024" means 2024 seconds after the start of 1970, not the
  // year.
  if (decimal(text, 0, kLastSecond, v)) {
    seconds = v;
    return true;
  }
  DalvDateTimeStrc r;
  bool utc = false;
  if (!parseDateTime(text, r, utc)) return false;
  // Starts at -1 because the result of the local conversion is not tested: if it leaves s
  // untouched, the range check below refuses the text.
  long s = -1;
  if (utc) {
    if (DalvTools::ConvertUTCStrcToCalendar(r, s) != 1) return false;
  } else {
    DalvTools::VokCvtTime2Int(r, s);
  }
  // A valid date can still fall outside the range: 1970-01-01 00:00:00 local is negative on a
  // server east of UTC, and parseDateTime accepts all of 2038 although the last second falls in
  // January.
  if (s < 0 || s > kLastSecond) return false;
  seconds = s;
  return true;
}

// Reverses what timeCondition stored. Both outputs count only on true, because start may already
// be written when the end fails to convert.
bool rangeSeconds(const FieldCond_t& cond, long long& start, long long& end) {
  const auto& v = cond.values();
  if (v.size() < 5) return false;
  long long n[4];
  for (int i = 0; i < 4; ++i) {
    // The + 1 skips the field name in the first value.
    if (!decimal(v[static_cast<std::size_t>(i) + 1], 0, 99999999, n[i])) return false;
  }
  // Splits the packed decimal numbers: date 20240131 gives 2024, 1 and 31, and time 134509 gives
  // 13, 45 and 9. A time with fewer digits works too, as 509 gives 0, 5 and 9.
  const auto toSeconds = [](long long date, long long time, long long& out) {
    DalvDateTimeStrc r;
    r.year = static_cast<uint16_t>(date / 10000);
    r.month = static_cast<uint8_t>(date / 100 % 100);
    r.day = static_cast<uint8_t>(date % 100);
    r.hour = static_cast<uint8_t>(time / 10000);
    r.minute = static_cast<uint8_t>(time / 100 % 100);
    r.second = static_cast<uint8_t>(time % 100);
    long s = -1;
    if (DalvTools::ConvertUTCStrcToCalendar(r, s) != 1) return false;
    out = s;
    return true;
  };
  return toSeconds(n[0], n[1], start) && toSeconds(n[2], n[3], end);
}

bool parseFilter(const Params& params, AlarmQuery& q, FilterError& e, const FilterLimits& limits) {
  q = AlarmQuery();
  q.limit = limits.defaultLimit;
  std::map<std::string, std::string> given;
  for (const auto& p : params) {
    bool known = false;
    for (const char* n : kNames) known = known || p.first == n;
    if (!known) return fail(e, p.first, "unknown parameter");
    auto it = given.find(p.first);
    if (it == given.end()) {
      given.emplace(p.first, p.second);
    } else {
      // Joining lets level=1&level=2 act as "1,2". A parameter that takes one value is refused
      // when repeated, even with equal values: nb twice as 1 becomes "1,1", which is neither 0 nor
      // 1.
      it->second += "," + p.second;
    }
  }
  // Null means the parameter is absent, while one given empty yields a pointer to an empty string
  // and is still checked. The pointers refer into the map, which must not change while they are in
  // use.
  const auto value = [&given](const char* name) -> const std::string* {
    const auto it = given.find(name);
    return it == given.end() ? nullptr : &it->second;
  };

  if (const std::string* v = value("view")) {
    if (!viewFromName(*v, q.view)) return fail(e, "view", "\"" + *v + "\" is not current, history, events or stored");
  }
  if (const std::string* v = value("level")) {
    if (!codeList("level", *v, kListLevels, kCondLevel, q, e)) return false;
  }
  if (const std::string* v = value("type")) {
    if (!codeList("type", *v, kListTypes, kCondType, q, e)) return false;
  }
  if (const std::string* v = value("category")) {
    long long c = 0;
    if (!decimal(*v, 0, 255, c)) return fail(e, "category", "\"" + *v + "\" is not a category code");
    // An invalid category shows only by CheckCategary adding no condition, hence the size
    // comparison. Code 0 is exempt and passes even if nothing was added.
    const std::size_t before = q.conds.size();
    DalvTools::CheckCategary(static_cast<int>(c), q.conds, q.fields);
    if (c != 0 && q.conds.size() == before) return fail(e, "category", *v + " is not a valid category");
  }
  if (const std::string* v = value("device")) {
    if (!idList("device", *v, kCondDevice, q, e)) return false;
  }
  if (const std::string* v = value("alarmid")) {
    if (!idList("alarmid", *v, kCondAlarmId, q, e)) return false;
  }
  if (const std::string* v = value("fdn")) {
    // The length is counted in bytes, so text outside ASCII reaches the limit with fewer
    // characters.
    if (v->empty() || v->size() > kMaxFdnBytes || v->find('\0') != std::string::npos || !ovix_sql::isUtf8(*v)) {
      return fail(e, "fdn", "an FDN prefix is 1 to 1024 bytes of UTF-8 text");
    }
    FieldCond_t cond(kCondFdn, "PREFIX", 1);
    cond.addValue(*v);
    q.conds.push_back(cond);
    q.fields += std::string(kCondFdn) + " AND ";
  }
  if (!timeCondition(value("since"), value("until"), q, e)) return false;
  if (const std::string* v = value("nb")) {
    if (*v == "1") {
      DalvTools::ConvertToNBFiltCond(q.conds, q.fields);
    } else if (*v != "0") {
      return fail(e, "nb", "\"" + *v + "\" is not 0 or 1");
    }
  }
  if (const std::string* v = value("correlation")) {
    int kind = 0;
    if (*v == "root") {
      kind = 1;
    } else if (*v == "correlated") {
      kind = 2;
    } else {
      return fail(e, "correlation", "\"" + *v + "\" is not root or correlated");
    }
    if (DalvTools::ConvertToRootID4NB(kind, q.conds, q.fields) != ovix_result::kDone) {
      return fail(e, "correlation", "correlated alarms are not sent northbound (SEND_COR_ALM_TO_NB)");
    }
  }
  if (const std::string* v = value("limit")) {
    long long n = 0;
    if (!decimal(*v, 1, limits.maxLimit, n)) {
      return fail(e, "limit", "\"" + *v + "\" is not a number from 1 to " + std::to_string(limits.maxLimit));
    }
    q.limit = static_cast<int>(n);
  }
  if (const std::string* v = value("cursor")) {
    // Starts at 1 because 0 in q.before stands for the first page.
    if (!decimal(*v, 1, 9223372036854775807LL, q.before)) return fail(e, "cursor", "\"" + *v + "\" is no cursor");
  }
  // Comes last because it puts its condition in front of those gathered above, and it depends on
  // the view chosen at the start.
  return statusCondition(value("status"), q, e);
}

}  // namespace fmalarm
