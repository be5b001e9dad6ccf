// One received SNMP PDU: its notification OID and variable bindings, as texts.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

// One variable binding: dotted OID and its value in text form.
struct OVIX_API SnmpVarBind {
  std::string oid;
  std::string value;
};

class OVIX_API Pdu {
public:
  // Dotted OID of the trap or notification ("" when none was set).
  const std::string& get_notify_id() const;
  void set_notify_id(const std::string& oid);

  std::size_t get_vb_count() const;
  // Binding `index` (0-based); false and `vb` untouched when out of range.
  bool get_vb(SnmpVarBind& vb, std::size_t index) const;
  // Appends a binding at the end.
  void add_vb(const SnmpVarBind& vb);

private:
  std::string m_notifyId;
  std::vector<SnmpVarBind> m_vbs;
};
