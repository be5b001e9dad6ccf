// Issuing and checking access tokens, and the access checks that the request checks call.
#include <limits>
#include <mutex>

#include "fm_trapfaultapi/platform/access_check.h"
#include "token_internal.h"

namespace ovix_access {

namespace {

// Issues random tokens and checks them against a store that holds only hashes. A token is the hex
// text of a selector followed by a verifier: the selector's hash is the lookup key, and the
// verifier's hash is compared once the record is found. The service fetches the current store
// under a lock and then works on it unlocked, so the store must do its own locking. The access
// checks at the end of the file go through one process-wide service.
constexpr std::size_t kSelectorBytes = 16;  // 128 bits: finds the record
constexpr std::size_t kVerifierBytes = 32;  // 256 bits: proves the token
// Two hex digits for each of the 48 bytes, so 96 characters.
constexpr std::size_t kTokenChars = 2 * (kSelectorBytes + kVerifierBytes);

std::string toHex(const unsigned char* bytes, std::size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Upper-case digits are refused, so a token has exactly one accepted spelling, the one toHex
// writes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct ParsedToken {
  std::string key;
  Digest verifierHash{};
};

// Splits a token text into its lookup key and verifier hash; false when it is not a token of ours.
bool parseToken(const std::string& token, ParsedToken& parsed) {
  // The exact length is checked first, which keeps the indexing in the loop below within the text.
  if (token.size() != kTokenChars) return false;
  unsigned char bytes[kSelectorBytes + kVerifierBytes];
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    const int hi = hexValue(token[2 * i]), lo = hexValue(token[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  // The key is a hash of the selector rather than the selector itself, so the stored record
  // contains no part of the token text.
  const Digest selectorHash = sha256(bytes, kSelectorBytes);
  parsed.key = toHex(selectorHash.data(), selectorHash.size());
  parsed.verifierHash = sha256(bytes + kSelectorBytes, kVerifierBytes);
  return true;
}

}  // namespace

struct TokenService::State {
  std::mutex lock;
  std::shared_ptr<TokenStore> store;
};

TokenService::TokenService(std::shared_ptr<TokenStore> store) : m_state(std::make_shared<State>()) {
  m_state->store = std::move(store);
}

void TokenService::setStore(std::shared_ptr<TokenStore> store) {
  std::lock_guard<std::mutex> g(m_state->lock);
  m_state->store = std::move(store);
}

// Returns a shared copy, so an operation that has begun keeps its store alive even if setStore
// replaces it meanwhile.
std::shared_ptr<TokenStore> TokenService::store() const {
  std::lock_guard<std::mutex> g(m_state->lock);
  return m_state->store;
}

// Every refusal gives an empty string. The token text is returned just this once; it cannot be
// rebuilt from the stored hashes.
std::string TokenService::issue(const std::string& user, int64_t lifetimeSeconds,
                                const std::vector<std::string>& acl) {
  auto s = store();
  if (!s || user.empty() || lifetimeSeconds <= 0) return std::string();
  const int64_t now = nowSeconds();
  // Written as a subtraction so that the check itself cannot overflow; it guards the sum stored in
  // expiresAt below.
  if (lifetimeSeconds > std::numeric_limits<int64_t>::max() - now) return std::string();
  TokenRecord record;
  for (const std::string& entry : acl) {
    std::string canonical;
    // One malformed entry refuses the whole token instead of issuing it with a shorter list.
    if (!canonicalAclEntry(entry, canonical)) return std::string();
    record.acl.push_back(canonical);
  }
  unsigned char bytes[kSelectorBytes + kVerifierBytes];
  if (!randomBytes(bytes, sizeof bytes)) return std::string();
  std::string token = toHex(bytes, sizeof bytes);
  ParsedToken parsed;
  // Derives key and hash by the same path verify uses, so the two cannot drift apart. The result
  // needs no check, since toHex output has the right length and digits.
  parseToken(token, parsed);
  record.key = parsed.key;
  record.verifierHash = parsed.verifierHash;
  record.user = user;
  record.expiresAt = now + lifetimeSeconds;
  if (!s->insert(record)) return std::string();
  return token;
}

bool TokenService::verify(const std::string& token, TokenRecord* record) {
  auto s = store();
  ParsedToken parsed;
  if (!s || !parseToken(token, parsed)) return false;
  TokenRecord found;
  if (!s->find(parsed.key, found)) return false;
  // Finding the record proves knowledge of the selector only; the verifier has to match as well.
  if (!digestsEqual(found.verifierHash, parsed.verifierHash)) return false;
  // A token issued at 1000 for 60 seconds is valid up to 1059 and refused from 1060 on.
  if (nowSeconds() >= found.expiresAt) return false;
  if (record != nullptr) *record = std::move(found);
  return true;
}

bool TokenService::admits(const std::string& token, const std::string& address) {
  TokenRecord record;
  // The order matters: verify fills the record whose list is then matched. A token issued with an
  // empty list is admitted from no address, though verify accepts it.
  return verify(token, &record) && aclAdmits(record.acl, address);
}

// False for an expired token too, as verify refuses it; its record stays until purgeExpired or
// expireUser removes it.
bool TokenService::revoke(const std::string& token) {
  auto s = store();
  ParsedToken parsed;
  // The verifier must match too: knowing a selector alone ends nobody's token.
  return verify(token) && s && parseToken(token, parsed) && s->remove(parsed.key);
}

std::size_t TokenService::expireUser(const std::string& user) {
  auto s = store();
  return s ? s->removeUser(user) : 0;
}

std::size_t TokenService::purgeExpired() {
  auto s = store();
  return s ? s->removeExpired(nowSeconds()) : 0;
}

TokenService& tokenService() {
  // Starts with the memory store, which stays in use until setStore is called. The service is
  // never destroyed, so it remains usable during exit.
  static TokenService* const service = new TokenService(makeMemoryTokenStore());
  return *service;
}

}  // namespace ovix_access

unsigned int OvixCheckAccess::isValidToken(const std::string& token) {
  return ovix_access::tokenService().verify(token) ? kTokenValid : kTokenInvalid;
}

bool Ovixsm::SMInfoCheckMgr::verifyTokenACL(const std::string& token, const std::string& address) {
  return ovix_access::tokenService().admits(token, address);
}
