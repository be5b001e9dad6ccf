// Text utilities: cutting and splitting by byte size, removing line ends and non-digits, and
// the bracket flag.
#include <algorithm>
#include <iterator>
#include <string_view>

#include "fm_trapfaultapi/dalv_tools.h"

std::string DalvTools::TruncStrBySize(const std::string& text, int size) {
  if (size < 1) return std::string();
  const size_t n = static_cast<size_t>(size);
  if (text.size() < n) return text;
  // Only the parity of the high-bit bytes up to the size-th tells whether it opens a character.
  size_t high = 0;
  for (size_t i = 0; i < n; ++i) high += static_cast<unsigned char>(text[i]) >> 7;
  return text.substr(0, (high & 1u) ? n - 1 : n);
}

void DalvTools::SplitStrBySize(std::list<std::string>& pieces, const std::string& text,
                               int size) {
  pieces.clear();
  if (size < 1) {  // no cut could make progress
    pieces.push_back(text);
    return;
  }
  const size_t n = static_cast<size_t>(size);
  std::string_view rest(text);
  while (rest.size() >= n) {
    const size_t p = rest.rfind("\r\n", n);
    if (p != std::string_view::npos) {
      pieces.emplace_back(rest.substr(0, p));
      rest.remove_prefix(p + 2);
    } else {
      pieces.emplace_back(rest.substr(0, n));
      rest.remove_prefix(n);
    }
  }
  pieces.emplace_back(rest);
}

void DalvTools::CleanEnterSymbol(std::string& text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](char c) { return c == '\n' || c == '\r'; }),
             text.end());
}

std::string DalvTools::FilterNotNumberChar(const std::string& text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits),
               [](char c) { return c >= '0' && c <= '9'; });
  return digits;
}

// Callers may set and read the flag from several threads; the builtins keep that race-free
// without changing the flag's declared type.
void DalvTools::SetDelBracketFlag(int value) {
  __atomic_store_n(&m_bDelBracketFlag, value, __ATOMIC_RELAXED);
}

int DalvTools::GetDelBracketFlag() { return __atomic_load_n(&m_bDelBracketFlag, __ATOMIC_RELAXED); }
