// A throwaway alarm database for one test: an install root whose fmdb.cfg points at a fresh
// SQLite file, or at a schema of its own on the PostgreSQL server of FM_TEST_PG_URL.
#pragma once

#include <string>

#include "fm_trapfaultapi/platform/sqlclient.h"
#include "test_database.h"
#include "test_support.h"

namespace fmtest {

inline const char* backendName(DbBackend b) { return b == DbBackend::SQLite ? "SQLite" : "PostgreSQL"; }

class DbEnv {
public:
  // Makes the root, writes fmdb.cfg (plus `extraConfig` lines) and runs each schema file of the
  // repository's db/ folder that is named in `schemaFiles` (comma-separated).
  DbEnv(DbBackend backend, const std::string& schemaFiles, const std::string& extraConfig = "");
  ~DbEnv();
  // False (with a reason) when the backend is not at hand, e.g. no FM_TEST_PG_URL.
  bool available() const { return m_available; }
  const std::string& why() const { return m_why; }
  const InstallRoot& root() const { return m_root; }
  // A direct connection for setting up rows; table names need prefix().
  SAConnection& conn() { return *m_conn; }
  const std::string& prefix() const { return m_prefix; }
  void exec(const std::string& sqlWithPrefixMarker);

private:
  InstallRoot m_root;
  DbBackend m_backend;
  bool m_available = false;
  std::string m_why;
  std::string m_prefix;
  std::string m_schema;
  std::string m_passFile;
  std::unique_ptr<SAConnection> m_conn;
};

}  // namespace fmtest
