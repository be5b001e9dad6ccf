// SplitStrBySize with a size from the input: the pieces, with the line breaks that were cut,
// give back the text; every piece fits the size and only the last is shorter without a break.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int n = 0;
  std::string text;
  fuzzsupport::splitSizeAndText(data, size, n, text);
  std::list<std::string> pieces = {"old"};
  DalvTools::SplitStrBySize(pieces, text, n);
  FUZZ_CHECK(!pieces.empty());
  if (n < 1) {
    FUZZ_CHECK(pieces.size() == 1 && pieces.front() == text);
    return 0;
  }
  const size_t limit = static_cast<size_t>(n);
  size_t pos = 0;
  size_t left = pieces.size();
  for (const std::string& piece : pieces) {
    FUZZ_CHECK(text.compare(pos, piece.size(), piece) == 0);
    pos += piece.size();
    if (--left == 0) {
      FUZZ_CHECK(piece.size() < limit);
      break;
    }
    FUZZ_CHECK(piece.size() <= limit);
    const bool atBreak = text.compare(pos, 2, "\r\n") == 0;
    FUZZ_CHECK(atBreak || piece.size() == limit);  // a shorter piece was cut at a line break
    if (atBreak) pos += 2;
  }
  FUZZ_CHECK(pos == text.size());
  return 0;
}
