// The fields of the two records the receiver keeps, an alarm (tbl_alarm) and a trap record
// (tbl_trap): each field's column, its member and how it is kept. These tables are the one
// definition the journal's record format (journal_format.h), the writer's columns and binds,
// the dead-letter form and the tests all read; a field is added here, at the place of its
// column, and nowhere else (a journal record of the earlier layout would then need reading
// apart: see journal_format.h).
//
// Each table is a tuple of field descriptors, walked with forEachField(): every use compiles to
// the straight code it would be written as by hand.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "fm_trapreceiver/trap_plugin.h"
#include "trap_record.h"

namespace fmrecv {

// A number: an integer everywhere (8 bytes in the journal, an integer column, decimal in a
// dead letter).
template <typename Record, typename T>
struct NumberField {
  const char* column;
  T Record::*member;
  std::int64_t get(const Record& r) const { return static_cast<std::int64_t>(r.*member); }
  void set(Record& r, std::int64_t v) const { r.*member = static_cast<T>(v); }
};

// A text: its bytes in the journal and the dead letter, made storable for the database (see
// ovix_sql::storableText).
template <typename Record>
struct TextField {
  const char* column;
  std::string Record::*member;
};

// A number the database and the dead letter keep by its name (the PDU kind, the reason): an
// integer in the journal.
template <typename Record, typename T>
struct NamedField {
  const char* column;
  T Record::*member;
  const char* (*name)(T);
  T (*fromNumber)(std::int64_t);  // a journal's number that names nothing reads as a default
  std::int64_t get(const Record& r) const { return static_cast<std::int64_t>(r.*member); }
  void set(Record& r, std::int64_t v) const { r.*member = fromNumber(v); }
  const char* text(const Record& r) const { return name(r.*member); }
};

template <typename F>
struct IsTextField : std::false_type {};
template <typename Record>
struct IsTextField<TextField<Record>> : std::true_type {};
template <typename F>
struct IsNamedField : std::false_type {};
template <typename Record, typename T>
struct IsNamedField<NamedField<Record, T>> : std::true_type {};

namespace fields {

inline const char* pduName(bool inform) { return inform ? "inform" : "trap"; }
inline bool pduFromNumber(std::int64_t n) { return n != 0; }
inline TrapReason reasonFromNumber(std::int64_t n) {
  return n >= 1 && n <= kTrapReasons ? static_cast<TrapReason>(n) : TrapReason::NoAlarm;
}

using A = StoredAlarm;
using T = TrapRecord;

}  // namespace fields

// tbl_alarm's columns from DevID to SourceIP, in the table's order (ReceiverID and JournalSeq,
// the identity, follow them; AlarmSeq is the database's).
inline constexpr auto kAlarmFields = std::make_tuple(
    NumberField<fields::A, unsigned int>{"DevID", &fields::A::devId},
    NumberField<fields::A, unsigned int>{"DevType", &fields::A::devType},
    NumberField<fields::A, unsigned int>{"AlarmID", &fields::A::alarmId},
    TextField<fields::A>{"AlarmName", &fields::A::alarmName},
    NumberField<fields::A, int>{"AlarmLevel", &fields::A::level},
    NumberField<fields::A, int>{"Category", &fields::A::category},
    NumberField<fields::A, int>{"AlarmType", &fields::A::alarmType},
    TextField<fields::A>{"NEFDN", &fields::A::neFdn},
    TextField<fields::A>{"FDN", &fields::A::fdn},
    NumberField<fields::A, long>{"OccurUtc", &fields::A::occurUtc},
    NumberField<fields::A, long>{"OccurNeTime", &fields::A::occurNeTime},
    NumberField<fields::A, long>{"OccurDst", &fields::A::occurDst},
    TextField<fields::A>{"FieldText", &fields::A::fieldText},
    TextField<fields::A>{"ExtendInfo", &fields::A::extendInfo},
    TextField<fields::A>{"SourceIP", &fields::A::sourceIp});

// tbl_trap's columns from ReceivedAt to Varbinds, in the table's order (after ReceiverID and
// JournalSeq; TrapSeq is the database's).
inline constexpr auto kTrapFields = std::make_tuple(
    NumberField<fields::T, long long>{"ReceivedAt", &fields::T::receivedMs},
    TextField<fields::T>{"SourceIP", &fields::T::sourceIp},
    NumberField<fields::T, unsigned>{"SourcePort", &fields::T::sourcePort},
    TextField<fields::T>{"Listener", &fields::T::listener},
    NumberField<fields::T, int>{"Version", &fields::T::version},
    NamedField<fields::T, bool>{"PduType", &fields::T::inform, fields::pduName, fields::pduFromNumber},
    TextField<fields::T>{"Principal", &fields::T::principal},
    TextField<fields::T>{"TrapOID", &fields::T::trapOid},
    TextField<fields::T>{"AgentAddress", &fields::T::agentAddress},
    NumberField<fields::T, long long>{"Uptime", &fields::T::uptime},
    NumberField<fields::T, unsigned int>{"DevID", &fields::T::devId},
    NumberField<fields::T, unsigned int>{"DevType", &fields::T::devType},
    NamedField<fields::T, TrapReason>{"Reason", &fields::T::reason, trapReasonName, fields::reasonFromNumber},
    TextField<fields::T>{"Detail", &fields::T::detail},
    NumberField<fields::T, unsigned int>{"AlarmCount", &fields::T::alarmCount},
    TextField<fields::T>{"Varbinds", &fields::T::varbinds});

// The identity columns of both tables: the receiver's id and the entry's journal sequence.
constexpr const char* kIdentityColumns[] = {"ReceiverID", "JournalSeq"};

// The table of a record type: Fields<StoredAlarm>::table, Fields<TrapRecord>::table.
template <typename Record>
struct Fields;
template <>
struct Fields<StoredAlarm> {
  static constexpr const auto& table = kAlarmFields;
};
template <>
struct Fields<TrapRecord> {
  static constexpr const auto& table = kTrapFields;
};

// Calls `f(field)` for each field of `table`, in order.
template <typename Table, typename F>
constexpr void forEachField(const Table& table, F&& f) {
  std::apply([&f](const auto&... field) { (f(field), ...); }, table);
}

template <typename Table>
constexpr std::size_t fieldCount(const Table&) {
  return std::tuple_size_v<Table>;
}

// Of a table, how many fields the journal keeps as texts and as numbers.
template <typename Table>
constexpr std::size_t textFieldCount(const Table& table) {
  return std::apply(
      [](const auto&... field) {
        return (std::size_t{0} + ... + std::size_t{IsTextField<std::decay_t<decltype(field)>>::value});
      },
      table);
}
template <typename Table>
constexpr std::size_t numberFieldCount(const Table& table) {
  return fieldCount(table) - textFieldCount(table);
}

// The columns of a record's table as the writer names them: its fields, then the identity.
template <typename Record>
std::vector<std::string> writtenColumns() {
  std::vector<std::string> out;
  forEachField(Fields<Record>::table, [&out](const auto& field) { out.emplace_back(field.column); });
  for (const char* c : kIdentityColumns) out.emplace_back(c);
  return out;
}

// The total size of a record's texts.
template <typename Record>
std::size_t textBytes(const Record& r) {
  std::size_t n = 0;
  forEachField(Fields<Record>::table, [&](const auto& field) {
    if constexpr (IsTextField<std::decay_t<decltype(field)>>::value) n += (r.*field.member).size();
  });
  return n;
}

}  // namespace fmrecv
