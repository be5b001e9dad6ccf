// The epochs of journal sequences and journal-epoch, their witness.
#include "journal_epoch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "fm_apps/files.h"
#include "fm_apps/text.h"

namespace fmrecv {

// Chooses where a start's sequences begin, from the journal's high-water mark, the database's
// highest and a small witness file read and replaced here, with the clock as a floor for fresh
// epochs.
std::uint64_t timeEpoch() {
  const long long hours = (static_cast<long long>(std::time(nullptr)) - 1704067200LL) / 3600;
  // The floor of 1 covers a clock set before 2024 and keeps fresh epochs off 0, which older
  // journals used.
  return hours > 1 ? static_cast<std::uint64_t>(hours) : 1;
}

bool readEpochMark(const std::string& path, EpochMark& mark, std::string& why) {
  std::string text;
  int error = 0;
  mark = EpochMark();
  if (!fmapp::readSmallFile(path, text, error, 128)) {
    if (error != ENOENT) why = "cannot read " + path + ": " + std::strerror(error);
    return error == ENOENT;
  }
  const std::size_t space = text.find(' ');
  long long epoch = 0, committed = 0;
  // The epoch may reach 2^23 - 1, so shifted up 40 bits it still fits a signed 64-bit integer.
  if (space == std::string::npos ||
      !fmapp::parseInteger(std::string_view(text).substr(0, space), 0LL, (1LL << (63 - kEpochShift)) - 1, epoch) ||
      !fmapp::parseInteger(std::string_view(text).substr(space + 1), 0LL, std::numeric_limits<long long>::max(),
                           committed)) {
    why = path + " holds no epoch and sequence";
    return false;
  }
  mark.found = true;
  mark.epoch = static_cast<std::uint64_t>(epoch);
  mark.committed = static_cast<std::uint64_t>(committed);
  return true;
}

bool writeEpochMark(const std::string& path, std::uint64_t epoch, std::uint64_t committed, std::string& why) {
  return fmapp::writeSmallFile(path, std::to_string(epoch) + " " + std::to_string(committed) + "\n", 0640,
                               fmapp::Place::Replace, why);
}

std::uint64_t firstSequence(const JournalStart& start, const EpochMark& mark, std::uint64_t journalHighest,
                            bool& freshEpoch) {
  freshEpoch = !start.databaseAnswered;
  if (start.databaseAnswered) {
    // The last term keeps to the witnessed epoch even with journal and database empty.
    return std::max({journalHighest + 1, mark.committed + 1, start.databaseHighest + 1, (mark.epoch << kEpochShift) + 1});
  }
  // Mark epoch 2, journal epoch 4 and a clock at 3 give epoch 5, above both used ones.
  const std::uint64_t epoch =
      std::max({mark.epoch + 1, epochOf(journalHighest) + 1, epochOf(mark.committed) + 1, timeEpoch()});
  return (epoch << kEpochShift) + 1;
}

}  // namespace fmrecv
