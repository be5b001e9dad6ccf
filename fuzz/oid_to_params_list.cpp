// OIDToParams into a field list: whatever it returns is the start of the text, and reads back.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<FaultCommFieldStrc> fields = {FaultCommFieldStrc{}};
  DalvTools::OIDToParams(text, fields);  // replaces the list
  fuzzsupport::checkFieldsArePrefix(text, fields);
  FUZZ_CHECK(fields.size() <= static_cast<size_t>(DalvTools::VokGetOIDSize(text)));
  fuzzsupport::checkFieldsRoundTrip(fields);
  return 0;
}
