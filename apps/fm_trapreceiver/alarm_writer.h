// Writing journaled alarms into tbl_alarm exactly once. Each alarm is identified by the receiver's
// id and its journal sequence (unique in tbl_alarm), so writing a batch again after a crash or a
// lost commit inserts nothing twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fm_trapreceiver/trap_plugin.h"
#include "trap_record.h"

namespace fmrecv {

// An entry as the journal hands it to the writer: an alarm, or a trap record (`isTrap`).
struct JournaledAlarm {
  JournaledAlarm() = default;
  JournaledAlarm(std::uint64_t s, StoredAlarm a) : seq(s), alarm(std::move(a)) {}
  std::uint64_t seq = 0;  // journal sequence: with the receiver id, the entry's identity
  StoredAlarm alarm;
  bool isTrap = false;
  TrapRecord trap;
};

// A record's bytes as its dead-letter table keeps them (tbl_alarm_deadletter.AlarmHex,
// tbl_trap_deadletter.TrapHex): every field of its table in record_fields.h, in column order, as
// "<byte length>:<bytes>,", numbers in decimal, the PDU kind and the reason by name, the whole
// hex-encoded.
std::string deadLetterHex(const StoredAlarm& alarm);
std::string deadLetterHex(const TrapRecord& record);

class AlarmWriter {
public:
  // `receiverId`: this receiver's identity, stored with each of its alarms.
  explicit AlarmWriter(std::string receiverId);
  ~AlarmWriter();
  AlarmWriter(const AlarmWriter&) = delete;
  AlarmWriter& operator=(const AlarmWriter&) = delete;

  // Connects to the database of fmdb.cfg (a connection of its own); false with `why`. Once
  // fmdb.cfg was read, write() connects again whenever it has no usable connection, so a
  // database that was down at open() is used as soon as it is back.
  bool open(std::string& why);

  struct Outcome {
    // true: every alarm of the batch is now in tbl_alarm (new or already there) or in the
    // dead-letter table, and committed. false: the database could not be used (down, hung,
    // read-only, full); nothing of the batch is known to be stored: write it again later.
    bool committed = false;
    std::string error;             // the database's error text when !committed
    std::size_t inserted = 0;      // rows new in tbl_alarm
    std::size_t duplicates = 0;    // rows already there (a replay)
    // Rows the database refused on their own, written to the dead-letter table: seq and reason.
    std::vector<std::pair<std::uint64_t, std::string>> deadLettered;
    // Not committed because every row failed alone with one and the same error that does not
    // name the values (a trigger raising for all, a routine that fails): the database is taken
    // to be at fault, not the rows. Write the batch again later, with what came since.
    bool refusedAlike = false;
  };

  // The highest JournalSeq stored for this receiver in tbl_alarm, tbl_trap and their dead-letter
  // tables (0 when none); false with `why` when the database did not answer within its time-out.
  // True with `why` set: the trap tables are missing (a database older than trap records).
  bool highestSequence(std::uint64_t& seq, std::string& why);

  // Stores the batch (in journal order). Never throws.
  Outcome write(const std::vector<JournaledAlarm>& batch);

  // From another thread: a write() waiting for the database (hung server, lock) returns soon
  // with committed == false, and so does every later one. For a stop that must not hang.
  void interrupt();

  // The receiver id's bound (the width of tbl_alarm.ReceiverID); open() refuses a longer one.
  static constexpr std::size_t kMaxReceiverIdBytes = 64;

  // True when the database of fmdb.cfg takes several writers at once to good effect (a
  // PostgreSQL server; SQLite takes one writer at a time). False when fmdb.cfg cannot be read.
  bool concurrent() const;

  // The PostgreSQL server process of the current connection (diagnostics); 0 for SQLite or
  // when not connected.
  int serverProcessId() const;

private:
  struct Impl;
  Impl* m_impl;
};

}  // namespace fmrecv
