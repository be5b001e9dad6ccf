// Sets of journal sequences as sorted, inclusive ranges: the entries a journal held at open,
// those a rebuild carried, those lost with a journal's files.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace fmrecv {

using SeqRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // inclusive, ascending

// Adds first..last to `ranges`, merging what touches.
inline void addRange(SeqRanges& ranges, std::uint64_t first, std::uint64_t last) {
  if (first > last) return;
  if (!ranges.empty() && ranges.back().second + 1 >= first && ranges.back().first <= first) {
    ranges.back().second = std::max(ranges.back().second, last);
    return;
  }
  ranges.emplace_back(first, last);
  std::sort(ranges.begin(), ranges.end());
  SeqRanges merged;
  for (const auto& r : ranges) {
    if (!merged.empty() && merged.back().second + 1 >= r.first) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges.swap(merged);
}

// The numbers of `of` (within lo..hi) that `minus` does not hold.
inline SeqRanges without(const SeqRanges& of, const SeqRanges& minus, std::uint64_t lo, std::uint64_t hi) {
  SeqRanges out;
  for (auto r : of) {
    r.first = std::max(r.first, lo);
    r.second = std::min(r.second, hi);
    if (r.first > r.second) continue;
    std::uint64_t at = r.first;
    for (const auto& m : minus) {
      if (m.second < at || m.first > r.second) continue;
      if (m.first > at) out.emplace_back(at, m.first - 1);
      if (m.second >= r.second) {
        at = r.second + 1;
        break;
      }
      at = m.second + 1;
    }
    if (at <= r.second) out.emplace_back(at, r.second);
  }
  return out;
}

inline std::uint64_t countOf(const SeqRanges& ranges) {
  std::uint64_t n = 0;
  for (const auto& r : ranges) n += r.second - r.first + 1;
  return n;
}

}  // namespace fmrecv
