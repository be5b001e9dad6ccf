// The life of an alarm: raise, repeat, clear by notice or operator, acknowledge, and the events.
// AlarmBook holds the current alarms (status 1, 2 and 3) and turns each stored alarm and each
// operator action into changes; it touches no database (life_store.h writes the changes).
//
//   category 1 (fault)     no active alarm of its key (device, alarm id, object FDN): a new
//                          current alarm, status 1 ("raise"); else that alarm counts one more
//                          occurrence and keeps it as its last ("repeat"); its status stays.
//   category 2 (recovery)  the active alarm of its key, by its ClearStrategy: 1 (and an alarm
//                          without configuration) the notice clears it ("clear": status 1 -> 3,
//                          2 -> 4, the history); 0 and every other value only an operator
//                          clears it, and the notice is kept as an event (not_clearable); no
//                          active alarm: an event (unmatched).
//   category 3 (event)     an event (event); any other category: an event (category).
//   ack                    1 -> 2; 3 -> 4 (history)
//   unack                  2 -> 1
//   clear (operator)       1 -> 3; 2 -> 4 (history)
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarm_row.h"

struct AlmStaticConStrc;

namespace fmalarm {

// An alarm as the receivers stored it in tbl_alarm, read as the stored view reads it: `alarm.ref`
// is its AlarmSeq, `alarm.first` (and `last`) its occurrence, status 0.
struct StoredAlarm {
  long long txId = 0;  // the storing transaction (PostgreSQL), 0 on SQLite
  AlarmRow alarm;
};

enum class ChangeKind { Raise, Repeat, Clear, Ack, Unack, Event };
// "raise", "repeat", "clear", "ack", "unack", "event".
const char* changeKindName(ChangeKind kind);

// One change; `alarm` is the alarm after it (status 4: it left the current list for the history;
// 6: a new event).
struct Change {
  ChangeKind kind = ChangeKind::Raise;
  AlarmRow alarm;
};

enum class Action { Ack, Unack, Clear };
// "ack", "unack", "clear".
const char* actionName(Action action);

enum class ActionOutcome { Done, NotFound, Conflict };

// The alarm configuration the book reads: GroupID (device type) -> AlarmID -> record.
using AlarmConfig = std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>;

// The ClearStrategy values the book knows; others act as kOperatorClears.
constexpr int kOperatorClears = 0;
constexpr int kNoticeClears = 1;

class AlarmBook {
public:
  // `unknownStrategy` is told once per (device type, alarm id) of a ClearStrategy the book does
  // not know (it then acts as 0).
  using StrategyReport = std::function<void(long long devType, long long alarmId, int strategy)>;
  explicit AlarmBook(StrategyReport unknownStrategy = nullptr);

  // Replaces the configuration (names of unnamed alarms, clear strategies).
  void setConfig(std::shared_ptr<const AlarmConfig> config);
  // Replaces the current alarms by `alarms` (status 1 to 3 each).
  void load(std::vector<AlarmRow> alarms);
  void clear();

  // Applies one stored alarm at `now` (UTC seconds), appending its changes (one each).
  void apply(const StoredAlarm& alarm, long long now, std::vector<Change>& out);
  // An operator's action on alarm `ref`: Done with its change appended; NotFound for an alarm
  // that is not current; Conflict (with `why`) when the alarm's status does not allow it.
  ActionOutcome act(Action action, long long ref, const std::string& operatorName, long long now,
                    std::vector<Change>& out, std::string& why);

  const AlarmRow* find(long long ref) const;
  std::size_t size() const { return m_current.size(); }
  // Current alarms by status (1..3) and level.
  std::map<std::pair<int, int>, long long> countsByStatusAndLevel() const;

private:
  static std::string key(long long devId, long long alarmId, const std::string& fdn);
  const AlmStaticConStrc* config(long long devType, long long alarmId) const;
  int clearStrategy(long long devType, long long alarmId);
  // The stored alarm as an alarm of the book: the configured name for one stored without it.
  AlarmRow fromStored(const AlarmRow& a, int status, long long now) const;
  void event(const AlarmRow& a, const char* reason, long long relatedRef, long long now, std::vector<Change>& out);
  // Status 4: leaves the book.
  void retire(std::unordered_map<long long, AlarmRow>::iterator it, ChangeKind kind, std::vector<Change>& out);

  StrategyReport m_report;
  std::shared_ptr<const AlarmConfig> m_config;
  std::unordered_map<long long, AlarmRow> m_current;        // AlarmRef -> alarm
  std::unordered_map<std::string, long long> m_active;      // key -> AlarmRef of status 1 or 2
  std::map<std::pair<long long, long long>, bool> m_reported;  // unknown strategies told
};

}  // namespace fmalarm
