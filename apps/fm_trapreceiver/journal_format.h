// The journal's format: what journal.sqlite holds and the byte layout of an entry. A journal
// written by an earlier version must stay readable: its tables and records change only as
// described here, and a reader of each earlier form is kept (journal_upgrade.cpp).
//
// Tables (SQLite, WAL mode):
//   chunk (first_seq integer primary key, last_seq integer not null, entries integer not null,
//          records blob not null)
//       `entries` consecutive entries, sequences first_seq .. last_seq, their records one after
//       another in `records` (see below). A commit writes one row, or several of at most
//       kChunkEntries entries and about kChunkBytes each. A row is deleted once its last entry
//       is delivered.
//   journal_meta (name text primary key, value integer not null)
//       next_seq: the sequence the next entry takes; delivered_seq: every entry up to it is in
//       the database (a row stored in part stays, its delivered entries are not read again).
//   inform_key (key blob primary key, at integer not null)
//       the keys of informs whose entries were kept (InformWindow::key), with the time of their
//       commit in seconds since 1970, for kInformWindow.
//   entry (seq integer primary key, alarm blob not null)
//       the earlier form, one row per entry, the blob a record as below; moved into chunk rows
//       at the first open (journal_upgrade.cpp).
//
// A chunk's records, every integer little-endian:
//
//   records := entry*
//   entry   := length:u32 record                  length: the record's bytes
//   record  := alarm | trap
//   alarm   := number{9} text{6}
//   trap    := kTrapMarker:u64 number{9} text{7}
//   number  := value:i64 (two's complement)
//   text    := length:u32 byte{length}
//
// The numbers and texts of a record are the fields of its table in record_fields.h, in the
// table's order: first every field kept as a number (NumberField, NamedField), then every
// text (TextField).
//   alarm: DevID DevType AlarmID AlarmLevel Category AlarmType OccurUtc OccurNeTime OccurDst |
//          AlarmName NEFDN FDN FieldText ExtendInfo SourceIP
//   trap:  ReceivedAt SourcePort Version PduType(0 trap, 1 inform) Uptime DevID DevType
//          Reason(TrapReason) AlarmCount | SourceIP Listener Principal TrapOID AgentAddress
//          Detail Varbinds
// A trap record begins with kTrapMarker where an alarm has its DevID, which is below 2^32.
//
// An entry counts against SPOOL_MAX_BYTES with its record's length (journalBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "alarm_writer.h"
#include "record_fields.h"

namespace fmrecv {

// Entries per chunk row at most, and a row's records at most (unless one entry is larger).
constexpr std::size_t kChunkEntries = 4096;
constexpr std::size_t kChunkBytes = 8u << 20;

constexpr std::uint64_t kTrapMarker = 0xFFFFFFFF00000001ULL;

// The tables above, made where missing.
constexpr const char* kJournalSchema =
    "create table if not exists chunk (first_seq integer primary key, last_seq integer not null, "
    "entries integer not null, records blob not null);"
    "create table if not exists journal_meta (name text primary key, value integer not null);"
    "create table if not exists inform_key (key blob primary key, at integer not null);";

// The layout above: a table that changes these changes the journal's format.
static_assert(numberFieldCount(kAlarmFields) == 9 && textFieldCount(kAlarmFields) == 6,
              "an alarm record of the journal holds 9 numbers and 6 texts");
static_assert(numberFieldCount(kTrapFields) == 9 && textFieldCount(kTrapFields) == 7,
              "a trap record of the journal holds 9 numbers and 7 texts");

// The bytes of a record besides its texts' own.
constexpr std::uint64_t kAlarmRecordOverhead = numberFieldCount(kAlarmFields) * 8 + textFieldCount(kAlarmFields) * 4;
constexpr std::uint64_t kTrapRecordOverhead = 8 + numberFieldCount(kTrapFields) * 8 + textFieldCount(kTrapFields) * 4;

// Bytes an entry is accounted for against the journal's bound: its record's length.
inline std::uint64_t journalBytes(const StoredAlarm& alarm) { return textBytes(alarm) + kAlarmRecordOverhead; }
inline std::uint64_t journalBytes(const TrapRecord& record) { return textBytes(record) + kTrapRecordOverhead; }
inline std::uint64_t journalBytes(const JournaledAlarm& entry) {
  return entry.isTrap ? journalBytes(entry.trap) : journalBytes(entry.alarm);
}

namespace journal_format {

inline char* putLe(char* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) *out++ = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::uint32_t readLe32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t readLe64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Writes a record's numbers, then its texts, from `p` on; returns where they end.
template <typename Record>
char* putFields(char* p, const Record& r) {
  forEachField(Fields<Record>::table, [&](const auto& field) {
    if constexpr (!IsTextField<std::decay_t<decltype(field)>>::value) {
      p = putLe(p, static_cast<std::uint64_t>(field.get(r)), 8);
    }
  });
  forEachField(Fields<Record>::table, [&](const auto& field) {
    if constexpr (IsTextField<std::decay_t<decltype(field)>>::value) {
      const std::string& t = r.*field.member;
      p = putLe(p, t.size(), 4);
      if (!t.empty()) std::memcpy(p, t.data(), t.size());
      p += t.size();
    }
  });
  return p;
}

// Reads a record's numbers and texts from `at` on into `r`; true when they end exactly at `size`.
template <typename Record>
bool readFields(const unsigned char* p, std::size_t size, std::size_t at, Record& r) {
  constexpr std::size_t kNumbers = numberFieldCount(Fields<Record>::table);
  if (size < at || size - at < kNumbers * 8) return false;
  forEachField(Fields<Record>::table, [&](const auto& field) {
    if constexpr (!IsTextField<std::decay_t<decltype(field)>>::value) {
      field.set(r, static_cast<std::int64_t>(readLe64(p + at)));
      at += 8;
    }
  });
  bool ok = true;
  forEachField(Fields<Record>::table, [&](const auto& field) {
    if constexpr (IsTextField<std::decay_t<decltype(field)>>::value) {
      if (!ok || size - at < 4) {
        ok = false;
        return;
      }
      const std::uint32_t len = readLe32(p + at);
      at += 4;
      if (size - at < len) {
        ok = false;
        return;
      }
      (r.*field.member).assign(reinterpret_cast<const char*>(p + at), len);
      at += len;
    }
  });
  return ok && at == size;
}

}  // namespace journal_format

// Appends the entry of an alarm or a trap record to `out`: its length, then its record.
template <typename Record>
void encodeEntry(const Record& r, std::string& out) {
  constexpr bool kTrap = std::is_same_v<Record, TrapRecord>;
  const std::uint64_t size = journalBytes(r);
  const std::size_t at = out.size();
  out.resize(at + 4 + size);
  char* p = journal_format::putLe(&out[at], size, 4);
  if constexpr (kTrap) p = journal_format::putLe(p, kTrapMarker, 8);
  journal_format::putFields(p, r);
}

// Whether the record `p` of `size` bytes is a trap record's.
inline bool isTrapEntry(const unsigned char* p, std::size_t size) {
  return size >= 8 && journal_format::readLe64(p) == kTrapMarker;
}

// The record `p` of `size` bytes into `entry` (its seq untouched); false when it is malformed.
inline bool decodeEntry(const unsigned char* p, std::size_t size, JournaledAlarm& entry) {
  entry.isTrap = isTrapEntry(p, size);
  return entry.isTrap ? journal_format::readFields(p, size, 8, entry.trap)
                      : journal_format::readFields(p, size, 0, entry.alarm);
}

// True when `p` holds exactly `entries` entries (each its length, then its record).
inline bool wellFormedRecords(const unsigned char* p, std::size_t size, std::uint64_t entries) {
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    if (size - at < 4 || size - at - 4 < journal_format::readLe32(p + at)) return false;
    at += 4 + journal_format::readLe32(p + at);
  }
  return at == size;
}

}  // namespace fmrecv
