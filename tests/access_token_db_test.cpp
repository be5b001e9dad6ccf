// Access tokens kept in the alarm database, on both backends: the same service contract as the
// memory store, only hashes in the table, and a lost database refusing every token.
#include <gtest/gtest.h>

#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "test_database.h"
#include "test_support.h"

namespace {

using ovix_access::TokenRecord;
using ovix_access::TokenService;

// Runs the token service against tbl_access_token on each backend and expects what the memory
// store gives. SetUp makes the database first, then the process-wide pool, then the fake clock.
// The members are built before SetUp, so the service already exists when the pool starts and has
// to reach it later. Tests act through the service and look at the rows over a connection of their
// own.
class DatabaseTokenStore : public ::testing::TestWithParam<fmtest::DbBackend> {
protected:
  void SetUp() override {
    FM_REQUIRE_BACKEND(GetParam());
    m_db = std::make_unique<fmtest::TestDatabase>(GetParam(), m_root);
    ASSERT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(2), Ovixfmdb::FMDB_SUCCESS);
    ovix_access::setClock([this] { return m_now; });
  }
  // Runs before the members are destroyed, so the pool closes while its database still exists.
  // Shutdown has to bear a second call, since one test has already shut the pool down.
  void TearDown() override {
    ovix_access::setClock(nullptr);
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
  }
  // The condition is pasted in as SQL; the default is true for each row and keeps the statement
  // valid without one.
  long countRows(const std::string& where = "1 = 1") {
    auto conn = m_db->connect();
    SACommand cmd(conn.get(), "select count(*) as n from " + m_db->prefix() + "tbl_access_token where " + where);
    cmd.Execute();
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which this function cannot
    // do.
    EXPECT_TRUE(cmd.FetchNext());
    return cmd.Field("n").asLong();
  }

  fmtest::InstallRoot m_root;
  std::unique_ptr<fmtest::TestDatabase> m_db;
  int64_t m_now = 1700000000;
  TokenService m_service{ovix_access::makeDatabaseTokenStore()};
};

TEST_P(DatabaseTokenStore, IssuesVerifiesAndEndsTokens) {
  const std::string t = m_service.issue("alice", 100, {"10.0.0.0/8", "2001:db8::/32"});
  // An empty access list is still a token, and its row has to survive the trip through the table.
  const std::string other = m_service.issue("alice", 1000, {});
  const std::string bob = m_service.issue("bob", 1000, {"192.0.2.1"});
  ASSERT_EQ(t.size(), 96u);
  ASSERT_EQ(other.size(), 96u);
  ASSERT_EQ(bob.size(), 96u);
  EXPECT_EQ(countRows(), 3);

  TokenRecord record;
  ASSERT_TRUE(m_service.verify(t, &record));
  EXPECT_EQ(record.user, "alice");
  EXPECT_EQ(record.expiresAt, m_now + 100);
  EXPECT_EQ(record.acl, (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/32"}));
  const struct {
    std::string token;
    const char* address;
    bool admitted;
  } kCases[] = {
      {t, "10.9.8.7", true},
      {t, "2001:db8:1::1", true},
      {t, "11.0.0.1", false},
      {other, "10.9.8.7", false},  // an empty list, read back from the table, admits nothing
      {bob, "192.0.2.1", true},
      {bob, "192.0.2.2", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(m_service.admits(c.token, c.address), c.admitted);
  }
  std::string altered = t;
  // Position 50 is in the verifier, past the 32 digits of the selector, and the digit put there
  // always differs from the old one.
  altered[50] = altered[50] == '0' ? '1' : '0';
  EXPECT_FALSE(m_service.verify(altered));

  m_now += 100;
  EXPECT_FALSE(m_service.verify(t));
  // Three tokens end in three ways, one purged, one revoked and one expired with its user, and
  // each way has to delete its row for the count to reach 0.
  EXPECT_EQ(m_service.purgeExpired(), 1u);
  EXPECT_TRUE(m_service.revoke(other));
  EXPECT_FALSE(m_service.verify(other));
  EXPECT_EQ(m_service.expireUser("bob"), 1u);
  EXPECT_FALSE(m_service.verify(bob));
  EXPECT_EQ(countRows(), 0);
}

TEST_P(DatabaseTokenStore, KeepsOnlyHashesAndRefusesADuplicateKey) {
  const std::string t = m_service.issue("carol", 600, {"198.51.100.0/24"});
  ASSERT_FALSE(t.empty());
  auto conn = m_db->connect();
  SACommand cmd(conn.get(), "select TokenKey, VerifierHash, UserName, ExpiresAt, Acl from " + m_db->prefix() +
                                "tbl_access_token");
  cmd.Execute();
  ASSERT_TRUE(cmd.FetchNext());
  // Fields are numbered from 1. Going through them by number covers the five selected columns
  // without naming each.
  for (int col = 1; col <= cmd.FieldCount(); ++col) {
    const std::string value = cmd.Field(col).asString();
    EXPECT_EQ(value.find(t.substr(0, 32)), std::string::npos) << col;
    EXPECT_EQ(value.find(t.substr(32, 32)), std::string::npos) << col;
    EXPECT_EQ(value.find(t.substr(64)), std::string::npos) << col;
  }
  EXPECT_EQ(cmd.Field("Acl").asString(), "198.51.100.0/24");

  TokenRecord record;
  // Verifying hands back the stored record, so inserting it unchanged tries the same key again.
  ASSERT_TRUE(m_service.verify(t, &record));
  auto store = ovix_access::makeDatabaseTokenStore();
  EXPECT_FALSE(store->insert(record));  // the key is taken
  EXPECT_EQ(countRows(), 1);
}

TEST_P(DatabaseTokenStore, ALostDatabaseRefusesEveryToken) {
  const std::string t = m_service.issue("dave", 600, {"203.0.113.0/24"});
  ASSERT_FALSE(t.empty());
  // The pool stays connected; it is the statements on the table that fail from here on.
  m_db->exec("drop table " + m_db->prefix() + "tbl_access_token");
  // Starts after the successful issue, so it holds what the failing calls log.
  fmtest::LogCapture log;
  EXPECT_FALSE(m_service.verify(t));
  EXPECT_FALSE(m_service.admits(t, "203.0.113.1"));
  EXPECT_EQ(m_service.issue("dave", 600, {"203.0.113.0/24"}), "");
  // The failures are logged with the database's text, and no token shows in them.
  ASSERT_FALSE(log.calls().empty());
  for (const auto& call : log.calls()) EXPECT_EQ(call.text.find(t.substr(0, 32)), std::string::npos);
}

TEST_P(DatabaseTokenStore, WithoutAPoolEveryTokenIsRefused) {
  const std::string t = m_service.issue("erin", 600, {"203.0.113.0/24"});
  ASSERT_FALSE(t.empty());
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  fmtest::LogCapture log;
  EXPECT_FALSE(m_service.verify(t));
  EXPECT_EQ(m_service.issue("erin", 600, {"203.0.113.0/24"}), "");
  // Two calls were refused, verify and issue, but one text is expected.
  EXPECT_EQ(log.texts(1), std::vector<std::string>{"DatabaseTokenStore: no database pool, every token is refused"});
}

TEST_P(DatabaseTokenStore, IsTheProcessStoreOfTheRequestChecks) {
  const std::string t = ovix_access::tokenService().issue("frank", 60, {"192.0.2.1"});
  ASSERT_FALSE(t.empty());
  // The row shows that the process service writes to this database, not to a store in memory.
  EXPECT_EQ(countRows("UserName = 'frank'"), 1);
  EXPECT_EQ(OvixCheckAccess::isValidToken(t), OvixCheckAccess::kTokenValid);
  EXPECT_TRUE(Ovixsm::SMInfoCheckMgr::verifyTokenACL(t, "192.0.2.1"));
  EXPECT_FALSE(Ovixsm::SMInfoCheckMgr::verifyTokenACL(t, "192.0.2.2"));
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseTokenStore, fmtest::kAllBackends, fmtest::BackendName());

}  // namespace
