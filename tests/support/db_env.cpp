/*
 * Gives one test a database of its own and takes it away again. The constructor closes the
 * process's pool, chooses the URL, writes fmdb.cfg, opens a private connection and runs the schema
 * scripts through exec, which puts the test's prefix on table names. The destructor closes the
 * pool again before it drops the PostgreSQL schema.
 */
#include "db_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <sstream>

#include "fm_trapfaultapi/platform/fmdb.h"

namespace fmtest {

namespace {

std::string replacePrefix(const std::string& sql, const std::string& prefix) {
  std::string out;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Only the start of a name matches: with prefix "s.", "tbl_a my_tbl_b" becomes "s.tbl_a
    // my_tbl_b". A name already written "s.tbl_a" would get the prefix twice, because "." does not
    // count as part of a name.
    if (sql.compare(i, 4, "tbl_") == 0 && (i == 0 || !(std::isalnum(static_cast<unsigned char>(sql[i - 1])) || sql[i - 1] == '_'))) {
      out += prefix;
    }
    out += sql[i];
  }
  return out;
}

}  // namespace

DbEnv::DbEnv(DbBackend backend, const std::string& schemaFiles, const std::string& extraConfig) : m_backend(backend) {
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  std::string url;
  if (backend == DbBackend::SQLite) {
    url = "sqlite:var/db/fm.sqlite";
  } else {
    const char* pg = std::getenv("FM_TEST_PG_URL");
    if (pg == nullptr || *pg == '\0') {
      m_why = "FM_TEST_PG_URL is not set (make test starts a server and sets it)";
      // Leaves m_conn null, so a test must check available() before it calls conn() or exec().
      return;
    }
    url = pg;
    const char* passFile = std::getenv("FM_TEST_PG_PASSFILE");
    if (passFile != nullptr) m_passFile = passFile;
    static std::atomic<int> serial{0};
    m_schema = "fmt_" + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    m_prefix = m_schema + ".";
  }
  m_root.write("etc/conf/fmdb.cfg", "DB_URL=" + url + "\nTABLE_PREFIX=" + m_prefix + "\n" +
                                         (m_passFile.empty() ? "" : "DB_PASSFILE=" + m_passFile + "\n") + extraConfig);
  SAConnectOptions options;
  options.createIfMissing = true;
  options.passFile = m_passFile;
  m_conn = SAConnection::Connect(url, options);
  if (!m_schema.empty()) m_conn->ExecuteScript("create schema " + m_schema);
  std::stringstream files(schemaFiles);
  std::string name;
  while (std::getline(files, name, ',')) {
    if (name.empty()) continue;
    exec(readFile(std::string(FM_SOURCE_DIR) + "/db/" + name));
  }
  m_available = true;
}

DbEnv::~DbEnv() {
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  if (m_conn && !m_schema.empty()) {
    // An exception leaving a destructor would end the whole test program, so a failed drop is
    // ignored.
    try {
      m_conn->ExecuteScript("drop schema " + m_schema + " cascade");
    } catch (const SAException&) {
    }
  }
}

void DbEnv::exec(const std::string& sql) { m_conn->ExecuteScript(replacePrefix(sql, m_prefix)); }

}  // namespace fmtest
