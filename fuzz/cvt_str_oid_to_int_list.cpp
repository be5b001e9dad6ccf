// VokCvtStrOID2IntList: accepts exactly the well-formed pair texts and appends each "@" value.
#include "fuzz_support.h"

// Runs the reader on a list that already holds 77 and compares the outcome with the harness's own
// parse of the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<unsigned int> numbers = {77};
  const int result = DalvTools::VokCvtStrOID2IntList(text, numbers);
  FUZZ_CHECK(!numbers.empty() && numbers.front() == 77);
  numbers.pop_front();

  FUZZ_CHECK(result == (fuzzsupport::cvtAccepts(text) ? 1 : 0));
  const std::vector<uint32_t> values = fuzzsupport::cvtValues(text);
  FUZZ_CHECK(numbers.size() <= values.size());
  if (result == 1) FUZZ_CHECK(numbers.size() == values.size());
  size_t i = 0;
  for (const unsigned int v : numbers) FUZZ_CHECK(v == values[i++]);
  return 0;
}
