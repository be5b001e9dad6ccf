/*
 * Sets up databases and TCP endpoints for tests. A TestDatabase prepares its file or schema over a
 * short-lived connection, then writes fmdb.cfg so that code under test reaches the same place; the
 * URL, prefix and password file kept in the object feed that file and each later connection. The
 * socket helpers share one function that binds a loopback port and, if asked, listens on it.
 */
#include "test_database.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <atomic>
#include <cstdlib>

#include "fm_trapfaultapi/platform/fmdb.h"

namespace fmtest {

namespace {

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string freshSchemaName() {
  static std::atomic<int> counter{0};
  // In process 812 the first two names are fmt_812_1 and fmt_812_2.
  return "fmt_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

}  // namespace

namespace {

// The port in the address stays 0, so the kernel picks a free one and getsockname reads it back. A
// backlog of 0 leaves the socket bound but not listening. The caller owns the returned descriptor.
int listeningSocket(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || (backlog > 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int closedTcpPort() {
  int port = 0;
  ::close(listeningSocket(0, port));
  return port;
}

// Nothing calls accept: the kernel completes up to about 16 connections by itself, so a client
// connects and then waits for a reply that does not come.
SilentServer::SilentServer() { m_fd = listeningSocket(16, m_port); }
SilentServer::~SilentServer() { ::close(m_fd); }

std::string sourceDir() { return FM_SOURCE_DIR; }

std::string schemaSql() { return readFile(sourceDir() + "/db/schema.sql"); }

// Looks only at whether the variable is set; a server that is down shows up later, when
// connecting.
std::string backendUnavailable(DbBackend backend) {
  if (backend == DbBackend::SQLite) return "";
  if (envText("FM_TEST_PG_URL").empty()) {
    return "FM_TEST_PG_URL is not set: no PostgreSQL test server (make test starts one)";
  }
  return "";
}

TestDatabase::TestDatabase(DbBackend backend, const InstallRoot& root, const std::string& extraConfig, bool applySchema)
    : m_backend(backend), m_root(root) {
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  if (backend == DbBackend::SQLite) {
    m_url = "sqlite:var/db/fm.sqlite";
    SAConnectOptions opts;
    opts.createIfMissing = true;
    // Connecting is what creates the file, so it is done even when no schema is applied.
    auto conn = SAConnection::Connect(m_url, opts);
    if (applySchema) conn->ExecuteScript(schemaSql());
  } else {
    m_url = envText("FM_TEST_PG_URL");
    m_passFile = envText("FM_TEST_PG_PASSFILE");
    const std::string schema = freshSchemaName();
    m_prefix = schema + ".";
    SAConnectOptions opts;
    opts.passFile = m_passFile;
    auto conn = SAConnection::Connect(m_url, opts);
    conn->ExecuteScript("CREATE SCHEMA " + schema);
    // The schema file's table names carry no prefix; setting search_path in the same session makes
    // them land in the new schema.
    if (applySchema) conn->ExecuteScript("SET search_path TO " + schema + ";\n" + schemaSql());
  }
  writeConfig(extraConfig);
}

TestDatabase::~TestDatabase() {
  // Pooled connections must be gone before the schema they use is dropped.
  Ovixfmdb::CDBMaintain::instance()->Shutdown();
  if (m_backend == DbBackend::PostgreSQL) {
    try {
      SAConnectOptions opts;
      opts.passFile = m_passFile;
      auto conn = SAConnection::Connect(m_url, opts);
      // The prefix without its final dot is the schema name: "fmt_812_1." gives fmt_812_1.
      conn->ExecuteScript("DROP SCHEMA IF EXISTS " + m_prefix.substr(0, m_prefix.size() - 1) + " CASCADE");
    } catch (const SAException& e) {
      ADD_FAILURE() << "cannot drop the test schema: " << e.ErrText();
    }
  }
}

std::string TestDatabase::configLines() const {
  std::string lines = "DB_URL=" + m_url + "\n";
  if (!m_prefix.empty()) lines += "TABLE_PREFIX=" + m_prefix + "\n";
  if (!m_passFile.empty()) lines += "DB_PASSFILE=" + m_passFile + "\n";
  return lines;
}

void TestDatabase::writeConfig(const std::string& extraConfig) const {
  m_root.write("etc/conf/fmdb.cfg", configLines() + extraConfig);
}

std::unique_ptr<SAConnection> TestDatabase::connect(int timeoutMs) const {
  SAConnectOptions opts;
  opts.timeoutMs = timeoutMs;
  opts.passFile = m_passFile;
  auto conn = SAConnection::Connect(m_url, opts);
  if (m_backend == DbBackend::PostgreSQL) {
    conn->ExecuteScript("SET search_path TO " + m_prefix.substr(0, m_prefix.size() - 1));
  }
  return conn;
}

// The temporary connection lives until the end of the statement, so session settings made by one
// script do not reach the next.
void TestDatabase::exec(const std::string& sql) const { connect()->ExecuteScript(sql); }

void TestDatabase::execFile(const std::string& repositoryPath) const { exec(readFile(sourceDir() + "/" + repositoryPath)); }

}  // namespace fmtest
