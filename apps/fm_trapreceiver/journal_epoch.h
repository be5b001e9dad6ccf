// Epochs of the journal's sequences and their witness, journal-epoch: what keeps a sequence from
// being handed out twice, whatever becomes of journal.sqlite.
//
// A sequence is an epoch in the bits from kEpochShift up and a count below (journals made before
// epochs existed used epoch 0 only). journal-epoch, beside receiver-id, holds
// "<epoch> <sequence>\n": this receiver's epoch and the highest sequence a commit was seen to
// reach, written whole (mode 0640).
#pragma once

#include <cstdint>
#include <string>

namespace fmrecv {

constexpr int kEpochShift = 40;

inline std::uint64_t epochOf(std::uint64_t seq) { return seq >> kEpochShift; }

// Epochs a start takes when the database cannot say what it holds: never below the hours since
// 2024, so that a receiver whose spool directory was lost whole (its id set in the settings)
// still does not take an epoch it used before.
std::uint64_t timeEpoch();

struct EpochMark {
  bool found = false;
  std::uint64_t epoch = 0;
  std::uint64_t committed = 0;
};

// Reads `path` into `mark`; a missing file is no error (`found` false). False with `why` when
// it cannot be read or holds something else.
bool readEpochMark(const std::string& path, EpochMark& mark, std::string& why);
// Replaces `path` with the mark; false with `why`.
bool writeEpochMark(const std::string& path, std::uint64_t epoch, std::uint64_t committed, std::string& why);

// What a start knows beyond the spool directory.
struct JournalStart {
  // The database's highest JournalSeq of this receiver, when it answered at start; when it did
  // not (`databaseWhy` says why), the sequences go on in a fresh epoch.
  bool databaseAnswered = true;
  std::uint64_t databaseHighest = 0;
  std::string databaseWhy;
  // The receiver id was there before this start: a journal missing now is news worth a line.
  bool history = false;
  // The database's rows of this receiver were written in sequence order: every entry up to its
  // highest is there, and the journal need not deliver those again. False once delivery has
  // run on several connections (see AlarmDelivery), which commit out of order.
  bool databaseInOrder = true;
};

// The first sequence of a start: above everything this receiver may have handed out before, the
// journal's own high-water mark `journalHighest`, the witnessed commits of `mark` and the
// database's highest; in a fresh epoch (`freshEpoch` set) when the database did not answer.
std::uint64_t firstSequence(const JournalStart& start, const EpochMark& mark, std::uint64_t journalHighest,
                            bool& freshEpoch);

}  // namespace fmrecv
