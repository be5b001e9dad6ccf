// Address conversions of the message utilities; numeric forms only, nothing is resolved.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "fm_trapfaultapi/platform/msgutil.h"

namespace {

// inet_pton needs a terminated text; a text with an embedded NUL or too long for any address
// is refused instead of being cut.
bool terminatedCopy(const std::string& text, char (&buffer)[INET6_ADDRSTRLEN]) {
  if (text.empty() || text.size() >= sizeof buffer || text.find('\0') != std::string::npos) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

}  // namespace

int VokCvtIPV4Dot2Ul(std::string text, unsigned int& address) {
  char buffer[INET6_ADDRSTRLEN];
  in_addr a{};
  if (!terminatedCopy(text, buffer) || inet_pton(AF_INET, buffer, &a) != 1) return 0;
  address = ntohl(a.s_addr);
  return 1;
}

int VokCvtIPV6Colon2Addr(const std::string& text, in6_addr& address) {
  char buffer[INET6_ADDRSTRLEN];
  in6_addr a{};
  if (!terminatedCopy(text, buffer) || inet_pton(AF_INET6, buffer, &a) != 1) return 0;
  address = a;
  return 1;
}
