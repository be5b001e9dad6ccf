// Query conditions (Ovixfm::FieldCond_t) as plain values, to compare whole conditions at once.
#pragma once

#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/fm_common_query_cond.h"

namespace fmtest {

// Equality covers all four fields, and the values compare in order, so the same values in another
// sequence make a different condition.
struct CondView {
  std::string field;
  std::string second;
  int kind;
  std::vector<std::string> values;
  bool operator==(const CondView& o) const {
    return field == o.field && second == o.second && kind == o.kind && values == o.values;
  }
};

inline std::ostream& operator<<(std::ostream& os, const CondView& c) {
  os << c.field << "/" << c.second << "/" << c.kind << "{";
  for (const auto& v : c.values) os << v << ";";
  return os << "}";
}

// Keeps the list's order, so comparing two views also compares the sequence of conditions; an
// empty list gives an empty vector.
inline std::vector<CondView> view(const std::list<Ovixfm::FieldCond_t>& conds) {
  std::vector<CondView> out;
  for (const auto& c : conds) out.push_back({c.fieldName(), c.secondName(), c.kind(), c.values()});
  return out;
}

}  // namespace fmtest
