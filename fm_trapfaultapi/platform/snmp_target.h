// The peer a PDU came from: address text, port and community.
#pragma once

#include <cstdint>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

class OVIX_API SnmpTarget {
public:
  SnmpTarget() = default;
  // `address` is the peer's numeric address text (IPv4 dotted or IPv6), kept as given.
  SnmpTarget(const std::string& address, uint16_t port, const std::string& community);

  const std::string& get_address() const;
  uint16_t get_port() const;
  const std::string& get_community() const;

private:
  std::string m_address;
  uint16_t m_port = 162;  // the standard trap port
  std::string m_community;
};
