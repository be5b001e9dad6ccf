// Locale charset to UTF-8 through iconv.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

#include "fm_trapfaultapi/platform/ovix_common_utils_charset.h"

namespace {

constexpr char kReplacement = '?';

// Used when iconv does not know the locale's charset: ASCII passes, every other byte is replaced.
std::string asciiOnly(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) > 0x7F) c = kReplacement;
  }
  return out;
}

}  // namespace

std::string OvixCommonUtils::LOC2UTF8(const std::string& text) {
  if (text.empty()) return std::string();
  const char* charset = nl_langinfo(CODESET);
  iconv_t cd = iconv_open("UTF-8", charset != nullptr && *charset != '\0' ? charset : "ANSI_X3.4-1968");
  if (cd == reinterpret_cast<iconv_t>(-1)) return asciiOnly(text);

  std::string out;
  out.reserve(text.size());
  char* in = const_cast<char*>(text.data());  // iconv's interface is not const-correct; it only reads
  std::size_t inLeft = text.size();
  char buffer[512];
  while (inLeft > 0) {
    char* o = buffer;
    std::size_t oLeft = sizeof buffer;
    const std::size_t rc = iconv(cd, &in, &inLeft, &o, &oLeft);
    out.append(buffer, static_cast<std::size_t>(o - buffer));
    if (rc != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    // EILSEQ (invalid byte) or EINVAL (sequence cut at the end): replace one byte, start afresh.
    out += kReplacement;
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* o = buffer;
  std::size_t oLeft = sizeof buffer;
  iconv(cd, nullptr, nullptr, &o, &oLeft);  // closing shift sequence of stateful charsets
  out.append(buffer, static_cast<std::size_t>(o - buffer));
  iconv_close(cd);
  return out;
}
