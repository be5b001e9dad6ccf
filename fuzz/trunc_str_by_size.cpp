// TruncStrBySize with a size from the input: a prefix of at most size bytes, one byte shorter
// only when the size-th byte leaves a two-byte character open, never open in paired text.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int n = 0;
  std::string text;
  fuzzsupport::splitSizeAndText(data, size, n, text);
  const std::string cut = DalvTools::TruncStrBySize(text, n);
  if (n < 1) {
    FUZZ_CHECK(cut.empty());
    return 0;
  }
  const size_t limit = static_cast<size_t>(n);
  FUZZ_CHECK(cut.size() <= limit);
  FUZZ_CHECK(text.compare(0, cut.size(), cut) == 0);
  if (text.size() < limit) {
    FUZZ_CHECK(cut.size() == text.size());
    return 0;
  }
  size_t high = 0;  // high-bit bytes among the first n
  for (size_t i = 0; i < limit; ++i) high += static_cast<unsigned char>(text[i]) >> 7;
  FUZZ_CHECK(cut.size() == ((high & 1) ? limit - 1 : limit));

  // In text where every opening high-bit byte is followed by its closing one, the cut never
  // falls inside a character.
  const auto isHigh = [&text](size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0x80) != 0;
  };
  bool paired = true;
  for (size_t i = 0, seen = 0; i < text.size(); ++i) {
    if (isHigh(i) && ++seen % 2 == 1 && !isHigh(i + 1)) paired = false;
  }
  if (paired) {
    size_t inCut = 0;
    for (const char c : cut) inCut += static_cast<unsigned char>(c) >> 7;
    FUZZ_CHECK(inCut % 2 == 0);
  }
  return 0;
}
