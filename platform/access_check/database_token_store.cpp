// The token store in the alarm database (table tbl_access_token), over the process's pool.
#include <atomic>

#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "token_internal.h"

namespace ovix_access {

namespace {

// Canonical entries hold no ",", so the list is kept as one text.
std::string joinAcl(const std::vector<std::string>& acl) {
  std::string s;
  for (const std::string& e : acl) {
    if (!s.empty()) s += ',';
    s += e;
  }
  return s;
}

// Reverses joinAcl. Empty pieces are skipped, so an empty text gives an empty list and "a,,b"
// gives two entries.
std::vector<std::string> splitAcl(const std::string& s) {
  std::vector<std::string> out;
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t e = s.find(',', b);
    if (e == std::string::npos) e = s.size();
    if (e > b) out.push_back(s.substr(b, e - b));
    b = e + 1;
  }
  return out;
}

std::atomic<bool> g_toldNoPool{false};  // logged once each time the pool goes missing

// Allocated on first use and never freed, so it can still be used while other static objects are
// being destroyed at exit.
exam::CDebugKit& storeLog() {
  static exam::CDebugKit* const kit = new exam::CDebugKit("", "", "");
  return *kit;
}

// Each operation is one SQL statement handed to run(), which supplies the connection and the
// commit. Database failures come back as false or 0, so a caller cannot tell them from a token
// that is not there; for a lookup this means that the token is refused.
class DatabaseTokenStore final : public TokenStore {
public:
  bool insert(const TokenRecord& r) override {
    return run("DatabaseTokenStore::insert", [&](SAConnection* conn) {
      SACommand cmd(conn, "insert into " + table() +
                              " (TokenKey, VerifierHash, UserName, ExpiresAt, Acl) values (?, ?, ?, ?, ?)");
      // Parameters are numbered in the order of the column list above. The hash is stored as hex
      // text, which find() turns back into bytes with fromHex.
      cmd.bind(1, r.key).bind(2, toHex(r.verifierHash.data(), r.verifierHash.size())).bind(3, r.user)
          .bind(4, static_cast<long long>(r.expiresAt)).bind(5, joinAcl(r.acl));
      cmd.Execute();
      // Anything but exactly one row counts as failure, and so does the -1 that run() returns on a
      // database error.
      return cmd.RowsAffected() == 1 ? 1L : 0L;
    }) == 1;
  }

  bool find(const std::string& key, TokenRecord& record) override {
    // Filled inside the transaction and moved out only on success, so the caller's record is
    // untouched when the lookup or the commit fails.
    TokenRecord found;
    const long n = run("DatabaseTokenStore::find", [&](SAConnection* conn) {
      SACommand cmd(conn, "select TokenKey, VerifierHash, UserName, ExpiresAt, Acl from " + table() +
                              " where TokenKey = ?");
      cmd.bind(1, key);
      cmd.Execute();
      if (!cmd.isResultSet() || !cmd.FetchNext()) return 0L;
      found.key = cmd.Field("TokenKey").asString();
      if (!fromHex(cmd.Field("VerifierHash").asString(), found.verifierHash.data(), found.verifierHash.size())) {
        return 0L;  // a damaged row proves nothing
      }
      found.user = cmd.Field("UserName").asString();
      found.expiresAt = static_cast<int64_t>(cmd.Field("ExpiresAt").asLong());
      found.acl = splitAcl(cmd.Field("Acl").asString());
      return 1L;
    });
    if (n != 1) return false;
    record = std::move(found);
    return true;
  }

  bool remove(const std::string& key) override {
    return erase("DatabaseTokenStore::remove", "TokenKey = ?", [&](SACommand& c) { c.bind(1, key); }) > 0;
  }
  std::size_t removeUser(const std::string& user) override {
    return erase("DatabaseTokenStore::removeUser", "UserName = ?", [&](SACommand& c) { c.bind(1, user); });
  }
  // The bound is inclusive because TokenService::verify already refuses a token at the second
  // expiresAt itself.
  std::size_t removeExpired(int64_t now) override {
    return erase("DatabaseTokenStore::removeExpired", "ExpiresAt <= ?",
                 [&](SACommand& c) { c.bind(1, static_cast<long long>(now)); });
  }

private:
  static std::string table() { return Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_access_token"; }

  // `where` becomes part of the statement text, so it has to be a fixed condition with a "?"; the
  // value goes in through `bind`. The condition is what limits the delete to the intended rows.
  template <typename Bind>
  std::size_t erase(const char* context, const char* where, Bind bind) {
    const long n = run(context, [&](SAConnection* conn) {
      SACommand cmd(conn, "delete from " + table() + " where " + where);
      bind(cmd);
      cmd.Execute();
      return cmd.RowsAffected();
    });
    // Folds the -1 of a failed run into 0, which would otherwise turn into a huge unsigned count.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Runs `work` on a leased connection in a committed transaction; -1 when the database fails
  // (logged with the database's own text, which never holds a token: only hashes are bound).
  template <typename Work>
  long run(const char* context, Work work) {
    Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
    if (db->GetDBPool() == nullptr) {
      // The process opens its pool (CDBMaintain::Init); until then every token is refused.
      if (!g_toldNoPool.exchange(true)) storeLog().RunLog(1, "DatabaseTokenStore: no database pool, every token is refused");
      return -1;
    }
    // Rearms the message, so that a later loss of the pool is logged again.
    g_toldNoPool = false;
    try {
      Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
      if (tx.getConn() == nullptr) return -1;
      // Work comes first and the commit second: if either throws SAException the result is -1, so
      // a count is returned only for changes that were committed. A `work` that returns 0 is
      // committed as well.
      const long n = work(tx.getConn()->connection());
      tx.commit();
      return n;
    } catch (const SAException& e) {
      Ovixfmdb::CFMDBTools::showDBErrMsg(e, context);
      return -1;
    }
  }
};

}  // namespace

std::shared_ptr<TokenStore> makeDatabaseTokenStore() { return std::make_shared<DatabaseTokenStore>(); }

}  // namespace ovix_access
