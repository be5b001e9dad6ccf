// Access checks of requests: access tokens issued to users, each with an expiry and an access
// list of source addresses, kept in a token store that holds only hashes of the tokens.
//
// A token is 96 hexadecimal characters: a 128-bit selector that finds its record and a 256-bit
// verifier whose SHA-256 the record holds and which is compared in constant time. Both halves
// come from the system's random source. Token texts are never logged and never stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"

namespace ovix_access {

using Digest = std::array<unsigned char, 32>;  // SHA-256

// What the store keeps of one token.
struct TokenRecord {
  std::string key;           // hex SHA-256 of the selector: the lookup key
  Digest verifierHash{};     // SHA-256 of the verifier
  std::string user;
  int64_t expiresAt = 0;     // seconds since 1970 (UTC); valid while the clock is before it
  std::vector<std::string> acl;  // canonical "address/prefix" entries, IPv4 or IPv6
};

// Storage of token records. Implementations are safe for calls from several threads; a store
// that fails (a lost database, say) answers as if the record were absent.
class OVIX_API TokenStore {
public:
  virtual ~TokenStore();
  // Adds `record`; false when its key is taken or the store fails.
  virtual bool insert(const TokenRecord& record) = 0;
  // Copies the record of `key`; false when unknown or the store fails.
  virtual bool find(const std::string& key, TokenRecord& record) = 0;
  // Removes the record of `key`; false when unknown.
  virtual bool remove(const std::string& key) = 0;
  // Removes every record of `user`, or every record with expiresAt <= `now`; returns how many.
  virtual std::size_t removeUser(const std::string& user) = 0;
  virtual std::size_t removeExpired(int64_t now) = 0;
};

// A store in the process's memory.
OVIX_API std::shared_ptr<TokenStore> makeMemoryTokenStore();

// Issues and checks tokens over one store. Safe for calls from several threads.
class OVIX_API TokenService {
public:
  explicit TokenService(std::shared_ptr<TokenStore> store);
  // Replaces the store; records of the old one are no longer seen.
  void setStore(std::shared_ptr<TokenStore> store);

  // A new token for `user`, valid for `lifetimeSeconds` from now, admitting the addresses and
  // CIDR ranges of `acl` ("10.1.0.0/16", "2001:db8::7"). "" when the user is empty, the
  // lifetime is not positive, an entry is malformed, the random source fails or the store
  // refuses. An empty list is allowed and admits nothing.
  std::string issue(const std::string& user, int64_t lifetimeSeconds, const std::vector<std::string>& acl);
  // True when `token` is known and not expired; fills `record` when given.
  bool verify(const std::string& token, TokenRecord* record = nullptr);
  // True when `token` is valid and its access list admits the source `address`.
  bool admits(const std::string& token, const std::string& address);
  // Ends one token now; false when it is unknown.
  bool revoke(const std::string& token);
  // Ends every token of `user`; returns how many.
  std::size_t expireUser(const std::string& user);
  // Drops records whose expiry has passed; returns how many.
  std::size_t purgeExpired();

private:
  std::shared_ptr<TokenStore> store() const;
  struct State;
  std::shared_ptr<State> m_state;
};

// The process's token service, over a memory store until setStore is called.
OVIX_API TokenService& tokenService();

// True when `address` (IPv4 or IPv6 text; an IPv4-mapped IPv6 address counts as IPv4) lies in
// one of the `acl` entries. An empty list or a malformed address admits nothing.
OVIX_API bool aclAdmits(const std::vector<std::string>& acl, const std::string& address);
// The canonical form of an access-list entry ("10.1.2.0/24", "2001:db8::/32"; a plain address
// gets its full prefix, host bits are cleared); false when malformed.
OVIX_API bool canonicalAclEntry(const std::string& entry, std::string& canonical);

// Seams for tests: the clock (seconds since 1970) and the random source (fills n bytes; false
// on failure). Each returns the previous one; an empty function restores the system's.
using Clock = std::function<int64_t()>;
using RandomSource = std::function<bool(unsigned char* out, std::size_t n)>;
OVIX_API Clock setClock(Clock clock);
OVIX_API RandomSource setRandomSource(RandomSource source);

OVIX_API Digest sha256(const void* data, std::size_t n);
// Compares two digests in time independent of where they differ.
OVIX_API bool digestsEqual(const Digest& a, const Digest& b);

}  // namespace ovix_access

// Token validity as the request checks ask for it.
class OVIX_API OvixCheckAccess {
public:
  static constexpr unsigned int kTokenValid = 0;
  static constexpr unsigned int kTokenInvalid = 0x48FF000;  // unknown, expired or malformed
  static unsigned int isValidToken(const std::string& token);
};

namespace Ovixsm {

class OVIX_API SMInfoCheckMgr {
public:
  // True when `token` is valid and its access list admits the source `address`.
  static bool verifyTokenACL(const std::string& token, const std::string& address);
};

}  // namespace Ovixsm
