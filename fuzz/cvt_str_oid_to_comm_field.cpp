// VokCvtStrOID2CommField: accepts exactly the well-formed pair texts, and appends (0, value) per
// "@" value, the tail (saturated at the largest identifier) in the last one.
#include "fuzz_support.h"

// Compares the reader's result and fields with the harness's own reading of the same bytes. The
// element put in first, with identifier -5, must still be in front afterwards, so it is checked
// and then removed before the new fields are matched by index.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FaultCommFieldStrc kept;
  kept.fieldID = -5;
  std::vector<FaultCommFieldStrc> fields = {kept};
  const int result = DalvTools::VokCvtStrOID2CommField(text, fields);
  FUZZ_CHECK(!fields.empty() && fields[0].fieldID == -5);
  fields.erase(fields.begin());

  const size_t hash = text.find('#');
  uint64_t tail = 0;
  if (hash != std::string::npos) {
    size_t pos = hash + 1;
    tail = fuzzsupport::readRun(text, pos);
  }
  if (tail > 2147483647u) tail = 2147483647u;
  FUZZ_CHECK(result == (fuzzsupport::cvtAccepts(text) ? 1 : 0));

  const std::vector<uint32_t> values = fuzzsupport::cvtValues(text);
  FUZZ_CHECK(fields.size() <= values.size());
  if (result == 1) FUZZ_CHECK(fields.size() == values.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    FUZZ_CHECK(fields[i].fieldValue == values[i] && fields[i].fieldText.empty());
    const bool tailHere = result == 1 && hash != std::string::npos && i + 1 == fields.size();
    FUZZ_CHECK(fields[i].fieldID == (tailHere ? static_cast<int32_t>(tail) : 0));
  }
  return 0;
}
