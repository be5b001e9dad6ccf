// Field conditions of alarm queries, the correlation condition and number texts.
#include <cstdio>

#include "fm_trapfaultapi/platform/fm_common.h"

Ovixfm::FieldCond_t::FieldCond_t(const std::string& fieldName, const std::string& secondName, unsigned char kind)
    : m_fieldName(fieldName), m_secondName(secondName), m_kind(kind) {}

void Ovixfm::setCorAlmCond(FieldCond_t& cond) {
  cond.values().clear();
  cond.addValue(LongToString(kInnerCorFlagCorrelated));
}

std::string Ovixfm::LongToString(long value) {
  char text[24];  // a 64-bit long with its sign needs 20 characters
  std::snprintf(text, sizeof text, "%ld", value);
  return text;
}
