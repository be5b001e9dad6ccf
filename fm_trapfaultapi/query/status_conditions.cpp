// Status values, the category condition and the level and type value lists of alarm queries.
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/fm_common.h"

void DalvTools::CheckCategary(int category, std::list<Ovixfm::FieldCond_t>& conds, std::string& fields) {
  if (category == 0) return;
  const char* value = category == 2 ? "3" : "1";
  if (!Ovixfm::CAlmValidCheck::isCategoryValid(static_cast<char>(category & 0xFF))) return;
  Ovixfm::FieldCond_t cond("MSG_CATEGORY", "CATEGORY", 1);
  cond.addValue(value);
  conds.push_back(cond);
  fields += "MSG_CATEGORY";
  fields += " AND ";
}
