// KtsnmpPdu: the trap PDU as the trap processing keeps it; only its EID is used here.
#pragma once

#include <cstdint>
#include <vector>

class KtsnmpPdu {
public:
  // The EID: 32-bit sub-identifiers, or none at all (a PDU without the array).
  bool hasEid() const { return m_hasEid; }
  const std::vector<uint32_t>& getEid() const { return m_eid; }
  int getEidCount() const { return static_cast<int>(m_eid.size()); }
  void setEid(const uint32_t* ids, int count) {
    m_hasEid = ids != nullptr;
    m_eid.assign(ids, ids + (ids != nullptr && count > 0 ? count : 0));
  }
  void clearEid() {
    m_hasEid = false;
    m_eid.clear();
  }

private:
  bool m_hasEid = false;
  std::vector<uint32_t> m_eid;
};
