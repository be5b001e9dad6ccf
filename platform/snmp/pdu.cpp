// A received PDU: notification OID and bindings.
#include "fm_trapfaultapi/platform/snmp_pdu.h"

// Holds a notification OID and its bindings in the order they were added; get_vb returns false and
// leaves vb untouched for an index past the end.
const std::string& Pdu::get_notify_id() const { return m_notifyId; }
void Pdu::set_notify_id(const std::string& oid) { m_notifyId = oid; }
std::size_t Pdu::get_vb_count() const { return m_vbs.size(); }

bool Pdu::get_vb(SnmpVarBind& vb, std::size_t index) const {
  if (index >= m_vbs.size()) return false;
  vb = m_vbs[index];
  return true;
}

void Pdu::add_vb(const SnmpVarBind& vb) { m_vbs.push_back(vb); }
