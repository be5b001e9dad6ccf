// IpAddress: parsing with inet_pton, so only numeric forms are accepted and nothing is resolved.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "fm_trapfaultapi/platform/snmp_ip_address.h"

namespace {

// Longest colon form: eight groups of four digits and seven colons, or six groups and an IPv4 tail.
constexpr std::size_t kMaxTextLength = INET6_ADDRSTRLEN - 1;

}  // namespace

IpAddress::IpAddress() = default;

IpAddress::IpAddress(const std::string& text) { parse(text.data(), text.size()); }

IpAddress::IpAddress(const char* text) {
  if (text != nullptr) parse(text, std::strlen(text));
}

void IpAddress::parse(const char* text, std::size_t length) {
  // Bounded copy: inet_pton needs a terminated text, and an embedded NUL must not cut a text
  // into a valid-looking prefix.
  if (length == 0 || length > kMaxTextLength || std::memchr(text, '\0', length) != nullptr) return;
  char buffer[kMaxTextLength + 1];
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  if (std::memchr(buffer, ':', length) == nullptr) {
    if (inet_pton(AF_INET, buffer, m_bytes) == 1) {
      m_valid = true;
      m_version = version_ipv4;
    }
  } else if (inet_pton(AF_INET6, buffer, m_bytes) == 1) {
    m_valid = true;
    m_version = version_ipv6;
  }
}

uint32_t IpAddress::ipv4Number() const {
  if (!m_valid || m_version != version_ipv4) return 0;
  return (uint32_t{m_bytes[0]} << 24) | (uint32_t{m_bytes[1]} << 16) | (uint32_t{m_bytes[2]} << 8) |
         uint32_t{m_bytes[3]};
}

std::string IpAddress::get_printable() const {
  if (!m_valid) return std::string();
  char buffer[INET6_ADDRSTRLEN] = {0};
  const int family = m_version == version_ipv4 ? AF_INET : AF_INET6;
  if (inet_ntop(family, m_bytes, buffer, sizeof buffer) == nullptr) return std::string();
  return buffer;
}

bool IpAddress::operator==(const IpAddress& other) const {
  return m_valid && other.m_valid && m_version == other.m_version &&
         std::memcmp(m_bytes, other.m_bytes, static_cast<std::size_t>(length())) == 0;
}
