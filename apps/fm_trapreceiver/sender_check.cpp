// The community check of SNMPv1 and v2c messages beside the SNMPv3 check through the USM.
#include "sender_check.h"

#include "fm_apps/run_log.h"
#include "fm_apps/text.h"
#include "log_limit.h"

namespace fmrecv {

namespace {

// Of a refused community, the log shows this much (communities are short; a flood of long ones
// must not make long lines).
constexpr std::size_t kShownCommunityBytes = 32;

}  // namespace

// Order matters as well as content: principal() reports a community by its position, so reordering
// the list renumbers later records.
void SenderCheck::setCommunities(const std::string& list) { m_communities = fmapp::splitList(list); }

// The match is exact over the whole string, and an empty list accepts nothing.
bool SenderCheck::acceptCommunity(const Trap& trap, const std::string& sourceIp) {
  for (const std::string& c : m_communities) {
    if (c == trap.community) return true;
  }
  // Counted before the log limit is asked, so refusals whose line is suppressed still show in the
  // counter.
  ++m_counters[Counter::DroppedCommunity];
  if (logLimit().admit(LogReason::UnknownCommunity)) {
    std::string shown;
    appendPrintable(shown, trap.community.data(), trap.community.size(), kShownCommunityBytes);
    fmapp::runLog().RunLog(2, "fm_trapreceiver: SNMPv%s %s from %s with an unknown community dropped: \"%s\"",
                           trap.version == 1 ? "1" : "2c", trap.pduKind == Trap::Inform ? "inform" : "trap",
                           sourceIp.c_str(), shown.c_str());
  }
  return false;
}

void SenderCheck::principal(const Trap& trap, std::string& out) const {
  if (trap.version == 3) {
    out.assign("user ").append(trap.securityName);
    return;
  }
  // With communities "a" and "b", a trap carrying "b" stops at place 1 and gives "community #2".
  // Of duplicates the first place wins; a community not in the list runs to the end and gives #3,
  // one past the last entry.
  std::size_t place = 0;
  while (place < m_communities.size() && m_communities[place] != trap.community) ++place;
  out.assign("community #").append(std::to_string(place + 1));
}

bool SenderCheck::startV3(const Usm::Config& config, const std::string& levelName, std::string& why) {
  fmapp::Lock g(m_usmLock);
  if (!m_usm.start(config, why)) return false;
  fmapp::runLog().RunLog(1, "fm_trapreceiver: SNMPv3 engine id %s, boots %lu, %zu users, minimum level %s",
                         m_usm.engineIdHex().c_str(), m_usm.engineBoots(), m_usm.users(), levelName.c_str());
  return true;
}

Usm::Outcome SenderCheck::checkV3(const unsigned char* data, std::size_t length, const std::string& sourceIp,
                                  Trap& trap, std::vector<unsigned char>& reply, std::string& why,
                                  std::vector<unsigned char>& scratch) {
  // Count is only a placeholder; the reason is used solely after a Refused outcome.
  V3Refusal reason = V3Refusal::Count;
  Usm::Outcome outcome;
  {
    // The lock covers just the USM call, so counting and logging a refusal does not hold up other
    // threads' SNMPv3 messages.
    fmapp::Lock g(m_usmLock);
    outcome = m_usm.process(data, length, sourceIp, trap, reply, reason, why, &scratch);
  }
  if (outcome == Usm::Refused) refuseV3(reason, sourceIp, trap.securityName, why);
  return outcome;
}

// checkV3 passes its `why` as engineId, so for a refused message that text is what gets printed
// after 0x.
void SenderCheck::refuseV3(V3Refusal reason, const std::string& sourceIp, const std::string& user,
                           const std::string& engineId) {
  SpreadCounter& counter = m_counters[v3Counter(reason)];
  ++counter;
  // Read apart from the increment, so n may already include refusals counted by other threads.
  const std::uint64_t n = counter.load();
  if (logLimit().admit(LogReason::RefusedV3)) {
    fmapp::runLog().RunLog(2,
                           "fm_trapreceiver: SNMPv3 message from %s (user \"%s\", engine id 0x%s) refused: %s (%llu so "
                           "far)",
                           sourceIp.c_str(), user.c_str(), engineId.c_str(), v3Text(reason),
                           static_cast<unsigned long long>(n));
  }
}

// First half of a user reload, run while traps are still received; checkV3 waits as long as this
// holds the lock.
bool SenderCheck::readUsers(Usm::UserLines& out, std::string& why) const {
  fmapp::Lock g(m_usmLock);
  return m_usm.readUsers(out, why);
}

// Second half, run with the workers held; a reload calls it even after readUsers failed.
bool SenderCheck::applyUsers(Usm::UserLines& users, std::string& why) {
  fmapp::Lock g(m_usmLock);
  return m_usm.applyUsers(users, why);
}

void SenderCheck::setMinLevel(int level) {
  fmapp::Lock g(m_usmLock);
  m_usm.setMinLevel(level);
}

std::size_t SenderCheck::users() const {
  fmapp::Lock g(m_usmLock);
  return m_usm.users();
}

}  // namespace fmrecv
