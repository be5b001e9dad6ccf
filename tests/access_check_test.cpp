// Access tokens: issue, verification, expiry, address lists, what the store keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <set>

#include "fm_trapfaultapi/platform/access_check.h"

namespace {

using ovix_access::TokenRecord;
using ovix_access::TokenService;
using ovix_access::TokenStore;

// Checks the token code from the bottom up: digests, access list entries and matching, then a
// TokenService over a recording store, and last the process-wide service. The fixture puts a fake
// clock into a process-wide hook, so tests move m_now instead of waiting. Records written by the
// service pass through RecordingStore, which notes them and hands them on to a memory store.
std::string hexOf(const ovix_access::Digest& d) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : d) {
    // The high half comes first: byte 0xe3 gives 'e', then '3'.
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
  }
  return s;
}

// A store that keeps what it was given, to inspect what a token leaves behind.
class RecordingStore : public TokenStore {
public:
  // The record is noted before the inner store answers, so a refused insert would show up in the
  // list too.
  bool insert(const TokenRecord& r) override {
    inserted.push_back(r);
    return inner->insert(r);
  }
  // With failing set, a lookup reports nothing found without asking the inner store; the other
  // operations go on working.
  bool find(const std::string& key, TokenRecord& r) override { return !failing && inner->find(key, r); }
  bool remove(const std::string& key) override { return inner->remove(key); }
  std::size_t removeUser(const std::string& user) override { return inner->removeUser(user); }
  std::size_t removeExpired(int64_t now) override { return inner->removeExpired(now); }

  std::shared_ptr<TokenStore> inner = ovix_access::makeMemoryTokenStore();
  std::vector<TokenRecord> inserted;
  bool failing = false;
};

class AccessTokens : public ::testing::Test {
protected:
  void SetUp() override {
    // The lambda holds a pointer to this fixture, so TearDown has to take it out again before the
    // object dies.
    ovix_access::setClock([this] { return m_now; });
  }
  void TearDown() override {
    ovix_access::setClock(nullptr);
    ovix_access::setRandomSource(nullptr);
  }
  int64_t m_now = 1700000000;
  std::shared_ptr<RecordingStore> m_store = std::make_shared<RecordingStore>();
  // Has to stay below m_store: members are initialised in declaration order, and the service is
  // built from that pointer.
  TokenService m_service{m_store};
};

TEST(Sha256, MatchesKnownDigests) {
  const struct {
    const char* input;
    const char* digest;
  } kCases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(hexOf(ovix_access::sha256(c.input, std::strlen(c.input))), c.digest);
  }
  const auto a = ovix_access::sha256("abc", 3);
  auto b = a;
  EXPECT_TRUE(ovix_access::digestsEqual(a, b));
  // One flip in the lowest bit of the last byte, then one in the highest bit of the first, so a
  // comparison that stops short at either end is noticed.
  b[31] ^= 1;
  EXPECT_FALSE(ovix_access::digestsEqual(a, b));
  b = a;
  b[0] ^= 0x80;
  EXPECT_FALSE(ovix_access::digestsEqual(a, b));
}

TEST(CanonicalAclEntry, AcceptsAddressesAndRanges) {
  const struct {
    const char* entry;
    const char* canonical;  // null: refused
  } kCases[] = {
      {"10.1.2.3", "10.1.2.3/32"},
      {"10.1.2.3/24", "10.1.2.0/24"},     // host bits cleared
      {"10.1.2.3/20", "10.1.0.0/20"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"2001:db8::7", "2001:db8::7/128"},
      {"2001:db8:ff::/40", "2001:db8::/40"},
      {"::ffff:192.0.2.0/120", "192.0.2.0/24"},  // a mapped range is the IPv4 one
      {"::ffff:192.0.2.9", "192.0.2.9/32"},
      // refused
      {"", nullptr},
      {"10.1.2.3/33", nullptr},
      {"2001:db8::/129", nullptr},
      {"10.1.2.3/", nullptr},
      {"/24", nullptr},
      {"10.1.2.3/+8", nullptr},
      {"10.1.2.3/0024", nullptr},
      {"10.1.2.3/8/8", nullptr},
      {" 10.1.2.3", nullptr},
      {"10.1.2", nullptr},
      {"fe80::1%eth0", nullptr},
      {"host.example", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.entry);
    // The preset text shows that a refused entry leaves the output as it was.
    std::string canonical = "unchanged";
    EXPECT_EQ(ovix_access::canonicalAclEntry(c.entry, canonical), c.canonical != nullptr);
    EXPECT_EQ(canonical, c.canonical != nullptr ? c.canonical : "unchanged");
  }
}

TEST(AclAdmits, MatchesByFamilyAndPrefix) {
  const std::vector<std::string> acl = {"10.1.0.0/16", "192.0.2.7", "2001:db8:1::/48", "172.16.5.0/23"};
  const struct {
    const char* address;
    bool admitted;
  } kCases[] = {
      {"10.1.0.0", true},
      {"10.1.255.255", true},
      {"10.2.0.0", false},
      {"10.0.255.255", false},
      {"192.0.2.7", true},
      {"192.0.2.8", false},
      {"172.16.4.1", true},     // /23 takes in the lower neighbour
      {"172.16.6.1", false},
      {"::ffff:10.1.2.3", true},
      {"2001:db8:1:ffff::1", true},
      {"2001:db8:2::1", false},
      {"::a01:203", false},     // IPv4-compatible, not mapped: an IPv6 address
      {"10.1.2.3/32", false},   // a range is not a source address
      {"", false},
      {"10.1.2.3 ", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ovix_access::aclAdmits(acl, c.address), c.admitted);
  }
  EXPECT_FALSE(ovix_access::aclAdmits({}, "10.1.0.1"));  // an empty list admits nothing
  EXPECT_TRUE(ovix_access::aclAdmits({"0.0.0.0/0"}, "203.0.113.1"));
  // A prefix of length zero still binds to its own family.
  EXPECT_FALSE(ovix_access::aclAdmits({"0.0.0.0/0"}, "2001:db8::1"));
  EXPECT_TRUE(ovix_access::aclAdmits({"::/0"}, "2001:db8::1"));
}

TEST_F(AccessTokens, IssuesRandomTokensAndStoresOnlyHashes) {
  std::size_t requested = 0;
  ovix_access::setRandomSource(nullptr);
  const std::string a = m_service.issue("alice", 300, {"10.0.0.1", "2001:db8::/32"});
  const std::string b = m_service.issue("alice", 300, {"10.0.0.1"});
  // 48 random bytes as hex digits: 32 digits of selector and 64 of verifier.
  ASSERT_EQ(a.size(), 96u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
  ASSERT_EQ(m_store->inserted.size(), 2u);
  const TokenRecord& r = m_store->inserted[0];
  EXPECT_EQ(r.user, "alice");
  EXPECT_EQ(r.expiresAt, m_now + 300);
  // The list is stored in canonical form, so the bare address has gained its /32.
  EXPECT_EQ(r.acl, (std::vector<std::string>{"10.0.0.1/32", "2001:db8::/32"}));
  // Nothing of the token text is kept: not the token, not either half.
  for (const std::string& kept : {r.key, hexOf(r.verifierHash), r.user}) {
    // The slices are 32 digits each, so keeping just half of the verifier would be noticed as
    // well.
    EXPECT_EQ(kept.find(a.substr(0, 32)), std::string::npos);
    EXPECT_EQ(kept.find(a.substr(32, 32)), std::string::npos);
    EXPECT_EQ(kept.find(a.substr(64)), std::string::npos);
  }

  // The random source gives every byte of the token: 384 bits, of which 256 are the verifier.
  ovix_access::setRandomSource([&](unsigned char* out, std::size_t n) {
    requested += n;
    // The count starts at 0 in each call, so the ending below also shows that one call filled the
    // token: digits 88 to 95 are bytes 44 to 47, 2c to 2f. Calls for 16 and then 32 bytes would
    // end in 1c1d1e1f.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
    return true;
  });
  const std::string fixed = m_service.issue("bob", 10, {"10.0.0.1"});
  EXPECT_EQ(requested, 48u);
  EXPECT_EQ(fixed.substr(0, 8), "00010203");
  EXPECT_EQ(fixed.substr(88), "2c2d2e2f");
}

TEST_F(AccessTokens, RefusesToIssue) {
  // INT64_MAX added to the current time would overflow, so that lifetime has to be refused before
  // the sum is used. One malformed entry refuses the whole list rather than being dropped from it.
  const struct {
    const char* name;
    std::string user;
    int64_t lifetime;
    std::vector<std::string> acl;
    bool randomFails;
  } kCases[] = {
      {"empty user", "", 60, {"10.0.0.1"}, false},
      {"zero lifetime", "u", 0, {"10.0.0.1"}, false},
      {"negative lifetime", "u", -5, {"10.0.0.1"}, false},
      {"lifetime past the end of time", "u", INT64_MAX, {"10.0.0.1"}, false},
      {"malformed entry among good ones", "u", 60, {"10.0.0.1", "10.0.0.300"}, false},
      {"random source fails", "u", 60, {"10.0.0.1"}, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ovix_access::setRandomSource(c.randomFails ? ovix_access::RandomSource([](unsigned char*, std::size_t) { return false; })
                                               : nullptr);
    EXPECT_EQ(m_service.issue(c.user, c.lifetime, c.acl), "");
  }
  // None of the refused cases got as far as the store.
  EXPECT_TRUE(m_store->inserted.empty());
}

TEST_F(AccessTokens, VerifiesUntilExpiryOrRevocation) {
  const std::string t = m_service.issue("carol", 100, {"198.51.100.0/24"});
  // Outlives the first token, so it can still be revoked after that one has expired.
  const std::string other = m_service.issue("carol", 1000, {"198.51.100.0/24"});
  const std::string dave = m_service.issue("dave", 1000, {"198.51.100.0/24"});
  TokenRecord record;
  EXPECT_TRUE(m_service.verify(t, &record));
  EXPECT_EQ(record.user, "carol");

  std::string upper = t;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string flipped = t;
  // Position 40 lies in the verifier, so the selector still names a real record. The new digit
  // differs whatever the old one was.
  flipped[40] = flipped[40] == 'f' ? 'e' : 'f';
  const struct {
    const char* name;
    std::string token;
  } kInvalid[] = {
      {"empty", ""},
      {"one character short", t.substr(1)},
      {"one character more", t + "0"},
      {"upper case is not our form", upper},
      {"verifier altered", flipped},
      {"selector of a real token, verifier of another", t.substr(0, 32) + other.substr(32)},
      {"not hexadecimal", std::string(95, 'a') + "g"},
  };
  for (const auto& c : kInvalid) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(m_service.verify(c.token));
    EXPECT_FALSE(m_service.revoke(c.token));  // no record is touched by a wrong token
  }

  // The lifetime is 100: at 99 seconds the token holds, at 100 it does not.
  m_now += 99;
  EXPECT_TRUE(m_service.verify(t));
  m_now += 1;
  EXPECT_FALSE(m_service.verify(t));          // expired at exactly its lifetime
  // Just the first token has run out; the other two live for 1000 seconds.
  EXPECT_EQ(m_service.purgeExpired(), 1u);
  EXPECT_TRUE(m_service.verify(other));

  EXPECT_TRUE(m_service.revoke(other));
  EXPECT_FALSE(m_service.verify(other));
  EXPECT_FALSE(m_service.revoke(other));

  const std::string carol2 = m_service.issue("carol", 1000, {"198.51.100.0/24"});
  // The count is 1 because carol's earlier tokens are gone, one purged and one revoked.
  EXPECT_EQ(m_service.expireUser("carol"), 1u);
  EXPECT_FALSE(m_service.verify(carol2));
  EXPECT_TRUE(m_service.verify(dave));

  // A store that cannot answer (a lost database) makes every token invalid.
  m_store->failing = true;
  EXPECT_FALSE(m_service.verify(dave));
}

TEST_F(AccessTokens, AdmitsOnlyListedSources) {
  const std::string t = m_service.issue("erin", 600, {"203.0.113.5", "2001:db8:aa::/64"});
  // Issuing with an empty list succeeds; the refusal comes later, when a source address is
  // checked.
  const std::string none = m_service.issue("erin", 600, {});
  ASSERT_FALSE(none.empty());
  const struct {
    std::string token;
    const char* address;
    bool admitted;
  } kCases[] = {
      {t, "203.0.113.5", true},
      {t, "203.0.113.6", false},
      {t, "2001:db8:aa::1", true},
      {t, "2001:db8:ab::1", false},
      {none, "203.0.113.5", false},  // an empty access list admits nothing
      {std::string(96, '0'), "203.0.113.5", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(m_service.admits(c.token, c.address), c.admitted);
  }
  m_now += 600;
  EXPECT_FALSE(m_service.admits(t, "203.0.113.5"));  // expired tokens admit nowhere
}

TEST_F(AccessTokens, ProcessChecksUseTheProcessService) {
  // The process service reads the same clock hook, so moving m_now expires its tokens too.
  const std::string t = ovix_access::tokenService().issue("frank", 60, {"192.0.2.1"});
  EXPECT_EQ(OvixCheckAccess::isValidToken(t), OvixCheckAccess::kTokenValid);
  // Still 96 digits, but each has moved one place, so the selector names no record.
  EXPECT_EQ(OvixCheckAccess::isValidToken(t.substr(1) + "0"), 0x48FF000u);
  EXPECT_TRUE(Ovixsm::SMInfoCheckMgr::verifyTokenACL(t, "192.0.2.1"));
  EXPECT_FALSE(Ovixsm::SMInfoCheckMgr::verifyTokenACL(t, "192.0.2.2"));
  m_now += 60;
  EXPECT_EQ(OvixCheckAccess::isValidToken(t), 0x48FF000u);
  EXPECT_FALSE(Ovixsm::SMInfoCheckMgr::verifyTokenACL(t, "192.0.2.1"));
  // Tokens of another store are unknown to the process service.
  const std::string elsewhere = m_service.issue("frank", 60, {"192.0.2.1"});
  EXPECT_EQ(OvixCheckAccess::isValidToken(elsewhere), 0x48FF000u);
}

}  // namespace
