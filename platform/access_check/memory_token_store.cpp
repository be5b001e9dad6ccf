// The token store in the process's memory.
#include <map>
#include <mutex>

#include "fm_trapfaultapi/platform/access_check.h"

namespace ovix_access {

// Keeps token records in a map by key, with one mutex held for the whole of each operation, so
// threads see a bulk removal either completely or not at all. Records are copied in and out, so
// callers never hold a reference into the map. The contents are lost when the store is destroyed.
TokenStore::~TokenStore() = default;

namespace {

class MemoryTokenStore final : public TokenStore {
public:
  bool insert(const TokenRecord& record) override {
    std::lock_guard<std::mutex> g(m_lock);
    // emplace leaves an existing record alone and reports false, so a duplicate key is refused
    // rather than overwritten.
    return m_records.emplace(record.key, record).second;
  }
  bool find(const std::string& key, TokenRecord& record) override {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_records.find(key);
    if (it == m_records.end()) return false;
    record = it->second;
    return true;
  }
  bool remove(const std::string& key) override {
    std::lock_guard<std::mutex> g(m_lock);
    return m_records.erase(key) > 0;
  }
  std::size_t removeUser(const std::string& user) override {
    return removeIf([&](const TokenRecord& r) { return r.user == user; });
  }
  std::size_t removeExpired(int64_t now) override {
    return removeIf([&](const TokenRecord& r) { return r.expiresAt <= now; });
  }

private:
  template <typename Pred>
  std::size_t removeIf(Pred pred) {
    std::lock_guard<std::mutex> g(m_lock);
    std::size_t n = 0;
    // The loop has no step of its own: erase invalidates the current iterator and returns the next
    // one, so each branch advances by itself.
    for (auto it = m_records.begin(); it != m_records.end();) {
      if (pred(it->second)) {
        it = m_records.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  std::mutex m_lock;
  std::map<std::string, TokenRecord> m_records;
};

}  // namespace

std::shared_ptr<TokenStore> makeMemoryTokenStore() { return std::make_shared<MemoryTokenStore>(); }

}  // namespace ovix_access
