// Access lists of tokens: IPv4 and IPv6 addresses and CIDR ranges, and matching a source address.
#include <arpa/inet.h>

#include <cstring>

#include "fm_trapfaultapi/platform/access_check.h"

namespace ovix_access {

namespace {

// Turns address and range texts into a family, bytes and a prefix length, then compares them on
// the leading prefix bits. List entries and the address being checked both go through parseAddress
// and unmap, so an IPv4 peer meets IPv4 ranges however either was written. canonicalAclEntry gives
// an entry its one normal form, while aclAdmits parses the entries again on every call and shares
// no state. An entry that does not parse matches nothing, and an empty list admits no address.
struct Net {
  int family = 0;  // AF_INET or AF_INET6
  unsigned char bytes[16] = {};
  int prefix = 0;
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

bool parseAddress(const std::string& text, Net& net) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return false;
  if (::inet_pton(AF_INET, text.c_str(), net.bytes) == 1) {
    net.family = AF_INET;
    net.prefix = 32;
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), net.bytes) != 1) return false;
  net.family = AF_INET6;
  net.prefix = 128;
  return true;
}

// An IPv4-mapped IPv6 address (or a range within ::ffff:0:0/96) is treated as the IPv4 one,
// as a dual-stack socket reports IPv4 peers that way.
void unmap(Net& net) {
  if (net.family != AF_INET6 || net.prefix < 96 || std::memcmp(net.bytes, kMappedPrefix, 12) != 0) return;
  std::memmove(net.bytes, net.bytes + 12, 4);
  std::memset(net.bytes + 4, 0, 12);
  net.family = AF_INET;
  net.prefix -= 96;
}

bool parseEntry(const std::string& entry, Net& net) {
  const std::size_t slash = entry.find('/');
  if (!parseAddress(entry.substr(0, slash), net)) return false;
  if (slash != std::string::npos) {
    const std::string digits = entry.substr(slash + 1);
    // Three digits are enough for 128 and keep the int below from overflowing.
    if (digits.empty() || digits.size() > 3) return false;
    int prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    // parseAddress left the full width here (32 or 128), which is the upper limit for the written
    // prefix.
    if (prefix > net.prefix) return false;
    net.prefix = prefix;
  }
  unmap(net);
  // Clear the host bits so that "10.1.2.3/24" and "10.1.2.0/24" are one range.
  const int width = net.family == AF_INET ? 4 : 16;
  for (int i = 0; i < width; ++i) {
    // For an IPv4 /20, bytes 0 and 1 are kept whole, byte 2 has keep 4 and mask 0xF0, and byte 3
    // has keep -4 and becomes 0.
    const int keep = net.prefix - i * 8;
    if (keep >= 8) continue;
    net.bytes[i] &= keep <= 0 ? 0 : static_cast<unsigned char>(0xFF << (8 - keep));
  }
  return true;
}

bool contains(const Net& range, const Net& host) {
  if (range.family != host.family) return false;
  const int whole = range.prefix / 8, rest = range.prefix % 8;
  if (std::memcmp(range.bytes, host.bytes, static_cast<std::size_t>(whole)) != 0) return false;
  // Besides being the answer for whole-byte prefixes, this return keeps a /128 from reading
  // bytes[16], one past the array.
  if (rest == 0) return true;
  const unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (range.bytes[whole] & mask) == (host.bytes[whole] & mask);
}

}  // namespace

bool canonicalAclEntry(const std::string& entry, std::string& canonical) {
  Net net;
  if (!parseEntry(entry, net)) return false;
  char text[INET6_ADDRSTRLEN] = {0};
  if (::inet_ntop(net.family, net.bytes, text, sizeof text) == nullptr) return false;
  canonical = std::string(text) + "/" + std::to_string(net.prefix);
  return true;
}

bool aclAdmits(const std::vector<std::string>& acl, const std::string& address) {
  Net host;
  if (address.find('/') != std::string::npos || !parseAddress(address, host)) return false;
  unmap(host);
  for (const std::string& entry : acl) {
    Net range;
    if (parseEntry(entry, range) && contains(range, host)) return true;
  }
  return false;
}

}  // namespace ovix_access
