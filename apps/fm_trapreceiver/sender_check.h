// Who may send: the community of an SNMPv1 or SNMPv2c message (COMMUNITIES) beside an SNMPv3
// message's user, engine and level through net-snmp's USM (snmpv3.h). A refusal is counted under
// its reason and logged with the sender and what it sent, within the budget of
// LOG_LINES_PER_S; the message goes no further.
#pragma once

#include <string>
#include <vector>

#include "counters.h"
#include "fm_apps/mutex.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "snmpv3.h"

namespace fmrecv {

class SenderCheck {
public:
  explicit SenderCheck(ReceiveCounters& counters) : m_counters(counters) {}

  // COMMUNITIES; at start and, with the workers held, at a reload.
  void setCommunities(const std::string& list);
  // True when the trap's community is accepted; otherwise counted and logged.
  bool acceptCommunity(const Trap& trap, const std::string& sourceIp);
  // Who sent the trap as a trap record keeps it: "user NAME" for SNMPv3, "community #N" (its
  // place in COMMUNITIES: a community is a password and is not stored) for v1 and v2c.
  void principal(const Trap& trap, std::string& out) const;

  // The receiver's SNMPv3 engine and users (Usm::start); logs the engine line, naming the
  // minimum level as `levelName`.
  bool startV3(const Usm::Config& config, const std::string& levelName, std::string& why);
  // An SNMPv3 message through the USM (see Usm::process); a refusal is counted and logged here.
  Usm::Outcome checkV3(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                       std::vector<unsigned char>& reply, std::string& why, std::vector<unsigned char>& scratch);

  // A reload's part (Usm's of the same names), each under the USM's lock.
  bool readUsers(Usm::UserLines& out, std::string& why) const;
  bool applyUsers(Usm::UserLines& users, std::string& why);
  void setMinLevel(int level);
  std::size_t users() const;

private:
  void refuseV3(V3Refusal reason, const std::string& sourceIp, const std::string& user, const std::string& engineId);

  ReceiveCounters& m_counters;
  std::vector<std::string> m_communities;  // replaced only while no worker checks
  // net-snmp's USM is one state of the process, not safe to use from two threads at once.
  mutable fmapp::Mutex m_usmLock;
  Usm m_usm FM_GUARDED_BY(m_usmLock);
};

}  // namespace fmrecv
