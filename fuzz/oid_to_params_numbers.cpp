// OIDToParams into a number list: the pair form appends the list form's values; the plain form
// replaces the list by the numbers at the start of the text, which read back.
#include "fuzz_support.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using fuzzsupport::kAllOnes;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::list<unsigned int> numbers = {77};
  DalvTools::OIDToParams(text, numbers);

  if (text.find('@') != std::string::npos) {
    std::list<FaultCommFieldStrc> fields;
    DalvTools::OIDToParams(text, fields);
    FUZZ_CHECK(numbers.size() == fields.size() + 1 && numbers.front() == 77);
    numbers.pop_front();
    auto n = numbers.begin();
    for (const FaultCommFieldStrc& f : fields) FUZZ_CHECK(*n++ == f.fieldValue);
    return 0;
  }

  // Plain form: number i is the i-th "."-separated run of digits, never all ones.
  size_t pos = 0;
  bool first = true;
  for (const unsigned int v : numbers) {
    FUZZ_CHECK(v != kAllOnes);
    if (!first) {
      FUZZ_CHECK(pos < text.size() && text[pos] == '.');
      ++pos;
    }
    first = false;
    FUZZ_CHECK(fuzzsupport::asValue(fuzzsupport::readRun(text, pos)) == v);
  }
  // The walk ends early only at a bad byte (nothing kept) or at an all-ones number.
  const bool plain = text.find_first_not_of("0123456789.") == std::string::npos;
  const size_t tokens = static_cast<size_t>(std::count(text.begin(), text.end(), '.')) + 1;
  if (plain && numbers.size() == tokens) {
    FUZZ_CHECK(pos == text.size());
  } else if (plain || !numbers.empty()) {
    size_t next = numbers.empty() ? 0 : pos + 1;
    FUZZ_CHECK(fuzzsupport::asValue(fuzzsupport::readRun(text, next)) == kAllOnes);
    if (!plain) FUZZ_CHECK(next < text.size() && text[next] == '.');
  }

  if (!numbers.empty()) {
    std::vector<unsigned int> v(numbers.begin(), numbers.end());
    std::string again;
    FUZZ_CHECK(DalvTools::ParamsToOID(v.data(), static_cast<int>(v.size()), again) == -1);
    std::list<unsigned int> back;
    DalvTools::OIDToParams(again, back);
    FUZZ_CHECK(std::vector<unsigned int>(back.begin(), back.end()) == v);
  }
  return 0;
}
