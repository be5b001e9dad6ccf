// The peer a PDU came from.
#include "fm_trapfaultapi/platform/snmp_target.h"

// Keeps the address, port and community given at construction; the string getters return
// references that are valid only while the object lives.
SnmpTarget::SnmpTarget(const std::string& address, uint16_t port, const std::string& community)
    : m_address(address), m_port(port), m_community(community) {}

const std::string& SnmpTarget::get_address() const { return m_address; }
uint16_t SnmpTarget::get_port() const { return m_port; }
const std::string& SnmpTarget::get_community() const { return m_community; }
