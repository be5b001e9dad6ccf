// Alarm life: stored alarms and operator actions into changes of the current alarms.
#include "alarm_life.h"

#include "fm_trapfaultapi/dalv_tools.h"

namespace fmalarm {

// Keeps the current alarms in memory and turns stored notices and operator actions into a list of
// changes. One map holds the alarms by ref; a second maps device, alarm id and fdn to the ref of
// the alarm still open for that key. apply raises, repeats or clears through the second map, while
// act goes by ref. An alarm leaves the book once it is both cleared and acknowledged, in either
// order. Both maps must change together, and nothing here locks them.
const char* changeKindName(ChangeKind kind) {
  switch (kind) {
    case ChangeKind::Raise: return "raise";
    case ChangeKind::Repeat: return "repeat";
    case ChangeKind::Clear: return "clear";
    case ChangeKind::Ack: return "ack";
    case ChangeKind::Unack: return "unack";
    case ChangeKind::Event: return "event";
  }
  return "raise";
}

const char* actionName(Action action) {
  switch (action) {
    case Action::Ack: return "ack";
    case Action::Unack: return "unack";
    case Action::Clear: return "clear";
  }
  return "ack";
}

AlarmBook::AlarmBook(StrategyReport unknownStrategy) : m_report(std::move(unknownStrategy)) {}

void AlarmBook::setConfig(std::shared_ptr<const AlarmConfig> config) { m_config = std::move(config); }

// The separator keeps neighbouring numbers apart: device 1 with alarm 23 and device 12 with alarm
// 3 would otherwise both begin "123".
std::string AlarmBook::key(long long devId, long long alarmId, const std::string& fdn) {
  std::string k = std::to_string(devId);
  k += '\x1f';
  k += std::to_string(alarmId);
  k += '\x1f';
  k += fdn;
  return k;
}

void AlarmBook::load(std::vector<AlarmRow> alarms) {
  clear();
  for (AlarmRow& a : alarms) {
    const long long ref = a.ref;
    // Only uncleared alarms own their key; a cleared one stays current without it, so a new fault
    // raises a new alarm. The key is built before the row is moved away below.
    if (a.status == kStatusActive || a.status == kStatusAcknowledged) m_active[key(a.devId, a.alarmId, a.fdn)] = ref;
    m_current.emplace(ref, std::move(a));
  }
}

void AlarmBook::clear() {
  m_current.clear();
  m_active.clear();
}

const AlmStaticConStrc* AlarmBook::config(long long devType, long long alarmId) const {
  if (!m_config || devType < 0 || alarmId < 0) return nullptr;
  const auto g = m_config->find(static_cast<unsigned int>(devType));
  if (g == m_config->end()) return nullptr;
  const auto a = g->second.find(static_cast<unsigned int>(alarmId));
  return a == g->second.end() ? nullptr : &a->second;
}

// Without a configuration entry a recovery notice may clear the alarm. An entry with an
// unrecognised strategy is left to the operator instead, and is reported once per device type and
// alarm id, since m_reported outlives clear().
int AlarmBook::clearStrategy(long long devType, long long alarmId) {
  const AlmStaticConStrc* c = config(devType, alarmId);
  if (c == nullptr) return kNoticeClears;
  const int s = c->ClearStrategy;
  if (s == kOperatorClears || s == kNoticeClears) return s;
  if (!m_reported[{devType, alarmId}] && m_report) m_report(devType, alarmId, s);
  m_reported[{devType, alarmId}] = true;
  return kOperatorClears;
}

// Starts a row's life from one stored notice: a single occurrence, so the last time and sequence
// equal the first. The configured name only fills an empty one.
AlarmRow AlarmBook::fromStored(const AlarmRow& a, int status, long long now) const {
  AlarmRow r = a;
  r.status = status;
  r.count = 1;
  r.last = a.first;
  r.lastSeq = a.ref;
  r.changedUtc = now;
  if (r.name.empty()) {
    if (const AlmStaticConStrc* cfg = config(a.devType, a.alarmId)) r.name = cfg->AlarmName;
  }
  return r;
}

void AlarmBook::event(const AlarmRow& a, const char* reason, long long relatedRef, long long now,
                      std::vector<Change>& out) {
  Change c{ChangeKind::Event, fromStored(a, kStatusEvent, now)};
  c.alarm.reason = reason;
  c.alarm.relatedRef = relatedRef;
  out.push_back(std::move(c));
}

// Moves the row out and erases it, so the iterator and any reference to the row are invalid
// afterwards; callers return without touching them. The key in m_active must be released before
// this.
void AlarmBook::retire(std::unordered_map<long long, AlarmRow>::iterator it, ChangeKind kind, std::vector<Change>& out) {
  it->second.status = kStatusHistory;
  out.push_back(Change{kind, std::move(it->second)});
  m_current.erase(it);
}

void AlarmBook::apply(const StoredAlarm& stored, long long now, std::vector<Change>& out) {
  const AlarmRow& a = stored.alarm;
  const std::string k = key(a.devId, a.alarmId, a.fdn);
  if (a.category == kCategoryFault) {
    const auto active = m_active.find(k);
    if (active != m_active.end()) {
      // at() relies on each ref in m_active having its row in m_current. The row keeps its ref and
      // status: if alarm 7 is open and fault 9 arrives with the same key, ref stays 7, count
      // becomes 2 and lastSeq 9, even when 7 is acknowledged.
      AlarmRow& r = m_current.at(active->second);
      ++r.count;
      r.last = a.first;
      r.lastSeq = a.ref;
      r.changedUtc = now;
      out.push_back(Change{ChangeKind::Repeat, r});
      return;
    }
    AlarmRow r = fromStored(a, kStatusActive, now);
    m_active[k] = r.ref;
    // The change takes a copy, because the row itself is moved into the book next.
    out.push_back(Change{ChangeKind::Raise, r});
    m_current.emplace(r.ref, std::move(r));
    return;
  }
  if (a.category == kCategoryRecovery) {
    const auto active = m_active.find(k);
    if (active == m_active.end()) {
      event(a, "unmatched", 0, now, out);
      return;
    }
    const auto it = m_current.find(active->second);
    // The strategy is looked up by the open alarm's device type, not the notice's. When an
    // operator must clear it, the recovery becomes an event pointing at the alarm, which stays
    // open.
    if (clearStrategy(it->second.devType, it->second.alarmId) != kNoticeClears) {
      event(a, "not_clearable", it->second.ref, now, out);
      return;
    }
    // Frees the key, so the next fault raises a new alarm even while this one awaits
    // acknowledgement. `it` belongs to the other map and stays valid.
    m_active.erase(active);
    AlarmRow& r = it->second;
    r.clear = a.first;
    r.clearSeq = a.ref;
    r.clearedBy.clear();
    r.changedUtc = now;
    // Acknowledged earlier, so clearing completes its life and it leaves the book as history.
    if (r.status == kStatusAcknowledged) {
      retire(it, ChangeKind::Clear, out);
      return;
    }
    r.status = kStatusCleared;
    out.push_back(Change{ChangeKind::Clear, r});
    return;
  }
  event(a, a.category == kCategoryEvent ? "event" : "category", 0, now, out);
}

ActionOutcome AlarmBook::act(Action action, long long ref, const std::string& operatorName, long long now,
                             std::vector<Change>& out, std::string& why) {
  const auto it = m_current.find(ref);
  if (it == m_current.end()) return ActionOutcome::NotFound;
  AlarmRow& r = it->second;
  const auto conflict = [&why](const char* text) {
    why = text;
    return ActionOutcome::Conflict;
  };
  switch (action) {
    case Action::Ack:
      if (r.status == kStatusAcknowledged) return conflict("the alarm is acknowledged already");
      r.ackUtc = now;
      r.ackedBy = operatorName;
      r.changedUtc = now;
      // The opposite order: cleared first, so the acknowledgement is what retires it.
      if (r.status == kStatusCleared) {
        retire(it, ChangeKind::Ack, out);
      } else {
        r.status = kStatusAcknowledged;
        out.push_back(Change{ChangeKind::Ack, r});
      }
      return ActionOutcome::Done;
    case Action::Unack:
      if (r.status != kStatusAcknowledged) return conflict("the alarm is not acknowledged");
      r.status = kStatusActive;
      r.ackUtc = 0;
      r.ackedBy.clear();
      r.changedUtc = now;
      out.push_back(Change{ChangeKind::Unack, r});
      return ActionOutcome::Done;
    case Action::Clear:
      if (r.status == kStatusCleared) return conflict("the alarm is cleared already");
      // Must come before retire, which moves out the fields the key is built from.
      m_active.erase(key(r.devId, r.alarmId, r.fdn));
      r.clear = OccurTime{now, 0, 0};
      // An operator's clear has no notice behind it, so the sequence is 0 and clearedBy names the
      // operator; a clear by notice does the reverse.
      r.clearSeq = 0;
      r.clearedBy = operatorName;
      r.changedUtc = now;
      if (r.status == kStatusAcknowledged) {
        retire(it, ChangeKind::Clear, out);
      } else {
        r.status = kStatusCleared;
        out.push_back(Change{ChangeKind::Clear, r});
      }
      return ActionOutcome::Done;
  }
  return ActionOutcome::NotFound;
}

const AlarmRow* AlarmBook::find(long long ref) const {
  const auto it = m_current.find(ref);
  return it == m_current.end() ? nullptr : &it->second;
}

std::map<std::pair<int, int>, long long> AlarmBook::countsByStatusAndLevel() const {
  std::map<std::pair<int, int>, long long> counts;
  // A pair not met yet starts at 0, so only combinations that occur appear in the result.
  for (const auto& a : m_current) ++counts[{a.second.status, a.second.level}];
  return counts;
}

}  // namespace fmalarm
