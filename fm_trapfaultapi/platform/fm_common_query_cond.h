// Query conditions of the fault-management common library: one field condition of an alarm
// query, the correlation condition, and the number texts written into conditions.
#pragma once

#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// One field condition of an alarm query: the alarm field it tests, a second name saying how
// its values are matched ("PARAM": the field equals one of the values; "PARAM8BITAND": the
// field ANDed with the value mask), a kind byte and the value texts, which the caller fills.
// A plain value type: copies are independent.
class OVIX_API FieldCond_t {
public:
  FieldCond_t(const std::string& fieldName, const std::string& secondName, unsigned char kind);

  const std::string& fieldName() const { return m_fieldName; }
  const std::string& secondName() const { return m_secondName; }
  unsigned char kind() const { return m_kind; }
  void setKind(unsigned char kind) { m_kind = kind; }

  const std::vector<std::string>& values() const { return m_values; }
  std::vector<std::string>& values() { return m_values; }
  void addValue(const std::string& value) { m_values.push_back(value); }

private:
  std::string m_fieldName;
  std::string m_secondName;
  unsigned char m_kind;
  std::vector<std::string> m_values;
};

// Bit of an alarm's INNER_COR_FLAG that marks it as correlated under a root alarm.
constexpr long kInnerCorFlagCorrelated = 1;

// Sets `cond` up as the correlation condition of a query: its values become the single mask
// text of kInnerCorFlagCorrelated. Matched with PARAM8BITAND, kind 1 then selects alarms whose
// masked flag is 0 (root and uncorrelated alarms), kind 2 those whose masked flag is not 0
// (the correlated alarms).
OVIX_API void setCorAlmCond(FieldCond_t& cond);

// Decimal text of `value` ("-12", "0", "2").
OVIX_API std::string LongToString(long value);

}  // namespace Ovixfm
