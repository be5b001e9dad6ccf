// SNMP layer: IP addresses written as text (dotted IPv4, colon IPv6), parsed, validated and
// compared by family.
#pragma once

#include <cstdint>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

class OVIX_API IpAddress {
public:
  enum version_type { version_ipv4, version_ipv6 };

  // Invalid (no address).
  IpAddress();
  // Parses `text`: dotted IPv4 ("a.b.c.d", four decimal numbers of 0..255) or any colon IPv6 form,
  // short ("::1") or full, including an IPv4 tail ("::ffff:1.2.3.4"). Host names are not
  // resolved and a text with any other byte (a NUL, blanks, a zone "%eth0") is invalid.
  explicit IpAddress(const std::string& text);
  explicit IpAddress(const char* text);

  bool valid() const { return m_valid; }
  // Meaningful only when valid().
  version_type get_ip_version() const { return m_version; }
  // Network-order bytes: 4 for IPv4, 16 for IPv6; null when invalid.
  const unsigned char* bytes() const { return m_valid ? m_bytes : nullptr; }
  int length() const { return !m_valid ? 0 : m_version == version_ipv4 ? 4 : 16; }
  // The IPv4 address as a host-order number (0 when not a valid IPv4 address).
  uint32_t ipv4Number() const;
  // Canonical text ("127.0.0.1", "::1"); "" when invalid.
  std::string get_printable() const;

  // Same family and same bytes; two invalid addresses are never equal.
  bool operator==(const IpAddress& other) const;
  bool operator!=(const IpAddress& other) const { return !(*this == other); }

private:
  void parse(const char* text, std::size_t length);

  bool m_valid = false;
  version_type m_version = version_ipv4;
  unsigned char m_bytes[16] = {0};
};
