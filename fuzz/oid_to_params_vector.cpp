// OIDToParams into a vector: appends exactly what the list form returns, keeping what was there.
#include "fuzz_support.h"

// Reads one text into a vector that already holds an element and into an empty list, then compares
// the two results field by field and against the text itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FaultCommFieldStrc kept;
  kept.fieldID = -5;
  kept.fieldText = "kept";
  std::vector<FaultCommFieldStrc> fields = {kept};
  DalvTools::OIDToParams(text, fields);
  FUZZ_CHECK(!fields.empty() && fields[0].fieldID == -5 && fields[0].fieldText == "kept");
  fields.erase(fields.begin());

  std::list<FaultCommFieldStrc> list;
  DalvTools::OIDToParams(text, list);
  // Equal sizes must be established first, since the loop walks the list and indexes the vector
  // with i.
  FUZZ_CHECK(list.size() == fields.size());
  size_t i = 0;
  for (const FaultCommFieldStrc& f : list) {
    FUZZ_CHECK(f.fieldID == fields[i].fieldID && f.fieldValue == fields[i].fieldValue &&
               fields[i].fieldText.empty());
    ++i;
  }
  fuzzsupport::checkFieldsArePrefix(text, fields);
  return 0;
}
