// Users and operation-log entries in the tables tbl_sec_user and tbl_sec_oplog, through the
// process's database pool; also the user directory behind g_UserMaintain->GetUserID.
#include <cstring>
#include <ctime>
#include <functional>
#include <string>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/security_log.h"

namespace {

// Looks up users by id or by name and appends entries to the operation log. A query method
// prepares its text, builds the SQL with the table prefix and gives run() two callbacks, one that
// binds values and one that takes rows, while run() deals with the connection, the transaction and
// database exceptions. Rows are collected in locals and reach the caller's output only after run()
// has succeeded and a row was seen. The lookup by name also serves as the process's user
// directory, registered during static initialization.
constexpr int kFound = 0;
constexpr int kNotFound = -1;
constexpr int kDbFailure = -2;

exam::CDebugKit& securityLog() {
  static auto* kit = new exam::CDebugKit("", "", "");  // logs until the very end of the process
  return *kit;
}

// The table name is joined into the SQL text because it cannot be a bound parameter; values go
// through placeholders instead.
std::string withPrefix(const char* sqlBefore, const char* table, const char* sqlAfter) {
  return std::string(sqlBefore) + Ovixfmdb::CDBMaintain::getFullTblNamePre() + table + sqlAfter;
}

using ovix_sql::isUtf8;
using ovix_sql::storableText;

// Runs one statement on a pooled connection: `bind` sets its values, `row` sees each row; the
// statement is committed. False, with a run-log line, when the database cannot be had or fails.
bool run(const char* context, const std::string& sql, const std::function<void(SACommand&)>& bind,
         const std::function<void(SACommand&)>& row) {
  Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  // Sets up the pool on first use, and tries again on later calls as long as there is none.
  if (db->GetDBPool() == nullptr && db->Init(5) != Ovixfmdb::FMDB_SUCCESS) {
    securityLog().RunLog(1, "%s, no connection to the security database", context);
    return false;
  }
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    if (tx.getConn() == nullptr) {
      securityLog().RunLog(1, "%s, no connection to the security database", context);
      return false;
    }
    SACommand cmd(tx.getConn()->connection(), sql);
    // Values must be set before Execute, which hands them to the statement. An SAException from
    // either callback, such as Field() for an unknown column, ends in the handler below like a
    // failure of the database.
    bind(cmd);
    cmd.Execute();
    while (cmd.isResultSet() && cmd.FetchNext()) row(cmd);
    // Drops the statement first, so its cursor is gone when the transaction ends.
    cmd.Close();
    tx.commit();
    return true;
  } catch (const SAException& e) {
    Ovixfmdb::CFMDBTools::showDBErrMsg(e, context);
    return false;
  }
}

// The directory behind g_UserMaintain: users of the server's own domain, by the same
// 511-byte name as the security service reads.
long lookupUserID(const std::string& domain, const std::string& userName) {
  // An empty domain stands for the server's own; a name from another domain gets -1 without a
  // query.
  if (!domain.empty()) return -1;
  OvixCommonDBUtility* utility = OvixCommonDBUtility::Instance();
  if (utility == nullptr) return -1;
  char name[OvixCommonDBUtility::kUserNameMax + 1] = {0};
  // copy() writes no terminator. The array has one zeroed byte more than can be copied, so the
  // name is ended even at full length; longer names are cut.
  userName.copy(name, OvixCommonDBUtility::kUserNameMax);
  unsigned int id = 0;
  // An unknown user and a database failure both become -1, so callers of the directory cannot tell
  // them apart.
  return utility->OvixGetUserIDByName(name, id) >= 0 ? static_cast<long>(id) : -1;
}

// The registration runs as a side effect of this initializer; the comma expression only supplies a
// value to store.
const bool kDirectoryRegistered = (Ovixfm::CUserIDMaintain::setUserIDLookup(&lookupUserID), true);

}  // namespace

// The parentheses after the array size zero the buffer, so detail starts as an empty string.
OvixLogInfo::OvixLogInfo() : objectName{}, detail(new char[kDetailSize]()) {}

OvixLogInfo::~OvixLogInfo() { delete[] detail; }

OvixCommonDBUtility* OvixCommonDBUtility::Instance() {
  static OvixCommonDBUtility utility;
  (void)kDirectoryRegistered;
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  // Checked on each call, so null means that there is no database at the moment, and a later call
  // may succeed.
  if (db->GetDBPool() == nullptr && db->Init(5) != Ovixfmdb::FMDB_SUCCESS) return nullptr;
  return &utility;
}

// The buffer must have room for kUserNameMax + 1 bytes, and it is written only when kFound is
// returned.
int OvixCommonDBUtility::OvixGetUserName(unsigned int userId, char* name) {
  if (name == nullptr) return kNotFound;
  bool found = false;
  std::string text;
  const bool ok = run("OvixCommonDBUtility::OvixGetUserName",
                      withPrefix("select UserName from ", "tbl_sec_user", " where UserID = ?"),
                      [&](SACommand& cmd) { cmd.bind(1, static_cast<long long>(userId)); },
                      [&](SACommand& cmd) {
                        found = true;
                        text = cmd.Field("UserName").asString();
                      });
  if (!ok) return kDbFailure;
  if (!found) return kNotFound;
  const std::size_t n = text.copy(name, kUserNameMax);
  name[n] = '\0';
  return kFound;
}

int OvixCommonDBUtility::OvixGetUserIDByName(char* name, unsigned int& userId) {
  if (name == nullptr) return kNotFound;
  // strnlen stops at kUserNameMax bytes, so a buffer without a terminator is not read beyond that,
  // and a longer name is cut before the search.
  const std::string text(name, ::strnlen(name, kUserNameMax));
  if (!isUtf8(text)) return kNotFound;  // no stored name can match it
  bool found = false;
  long id = 0;
  const bool ok = run("OvixCommonDBUtility::OvixGetUserIDByName",
                      withPrefix("select UserID from ", "tbl_sec_user", " where UserName = ?"),
                      [&](SACommand& cmd) { cmd.bind(1, text); },
                      [&](SACommand& cmd) {
                        found = true;
                        id = cmd.Field("UserID").asLong();
                      });
  if (!ok) return kDbFailure;
  if (!found) return kNotFound;
  // Reached only on success, so the caller's value survives kNotFound and kDbFailure.
  userId = static_cast<unsigned int>(id);
  return kFound;
}

int OvixCommonDBUtility::OvixWriteLog(OvixLogInfo* info, int /*mode*/) {
  if (info == nullptr) return -1;
  const std::string objectName = storableText(info->objectName, OvixLogInfo::kObjectNameSize);
  const std::string detail = info->detail == nullptr ? std::string() : storableText(info->detail, OvixLogInfo::kDetailSize);
  // Taken before waiting for a connection, so the entry carries the time of the call and not that
  // of the insert.
  const long long now = static_cast<long long>(std::time(nullptr));
  const bool ok = run("OvixCommonDBUtility::OvixWriteLog",
                      withPrefix("insert into ", "tbl_sec_oplog",
                                 " (LogTime, LogType, HostIP, LogCategory, CmdCode, ObjectName, Detail, ErrorCode,"
                                 " SourceModule, ResultFlag) values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                      [&](SACommand& cmd) {
                        // The positions follow the column list in the statement above; a new
                        // column needs a change in both places and one more placeholder.
                        cmd.bind(1, now)
                            .bind(2, info->logType)
                            .bind(3, static_cast<long long>(info->hostIP))
                            .bind(4, info->logCategory)
                            .bind(5, info->cmdCode)
                            .bind(6, objectName)
                            .bind(7, detail)
                            .bind(8, info->errorCode)
                            .bind(9, static_cast<int>(info->sourceModule))
                            .bind(10, static_cast<int>(info->resultFlag));
                      },
                      [](SACommand&) {});
  return ok ? 0 : kDbFailure;
}
