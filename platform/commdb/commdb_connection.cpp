// Pooled, bound queries of the common database engine.
#include "commdb_connection.h"

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"

namespace {

// Runs one statement at a time for the database engine: the table prefix is put into the text, a
// pooled connection is taken, parameters are bound and each row goes to a callback. The callbacks
// run while the connection is held, so slow work in them keeps it from others. Rows handed over
// before a failure are not taken back, so callers must check the result before using what they
// gathered.
exam::CDebugKit& engineLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

std::string withPrefix(const std::string& sql) {
  const std::string prefix = Ovixfmdb::CDBMaintain::getFullTblNamePre();
  std::string out;
  out.reserve(sql.size() + 16);
  for (std::size_t i = 0; i < sql.size(); ++i) {
    // Only the pair "%s" is replaced; a lone "%", also at the very end, is copied as it stands.
    if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
      out += prefix;
      ++i;
    } else {
      out += sql[i];
    }
  }
  return out;
}

}  // namespace

std::string commdb::placeholders(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

bool commdb::query(const std::string& sql, const std::function<void(SACommand&)>& bind,
                   const std::function<void(SACommand&)>& row, std::string* why) {
  const auto failed = [why](const std::string& reason) {
    if (why != nullptr) {
      *why = reason;
    } else {
      engineLog().RunLog(1, "CVokCommDBEngine: %s", reason.c_str());
    }
    return false;
  };
  Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  if (db->GetDBPool() == nullptr) {
    std::string reason;
    const int rc = why != nullptr ? db->Init(5, reason) : db->Init(5);
    if (rc != Ovixfmdb::FMDB_SUCCESS) {
      return failed(reason.empty() ? std::string("no connection to the database") : "no connection to the database: " + reason);
    }
  }
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    if (tx.getConn() == nullptr) return failed("no connection to the database");
    SACommand cmd(tx.getConn()->connection(), withPrefix(sql));
    bind(cmd);
    cmd.Execute();
    while (cmd.isResultSet() && cmd.FetchNext()) row(cmd);
    return true;
  } catch (const SAException& e) {
    if (why == nullptr) {
      Ovixfmdb::CFMDBTools::showDBErrMsg(e, "CVokCommDBEngine");
      return false;
    }
    *why = e.ErrText();
    return false;
  }
}
