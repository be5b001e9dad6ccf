// Security and log service: the users of the server and the operation log, kept in the tables
// tbl_sec_user and tbl_sec_oplog (db/security_schema.sql) of the database that fmdb.cfg names,
// through the process's pool of fm_trapfaultapi/platform/fmdb.h. Every value is bound.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fm_trapfaultapi/platform/export.h"

// One operation-log entry, written by OvixCommonDBUtility::OvixWriteLog. Texts are
// zero-terminated; the record owns its detail buffer.
struct OVIX_API OvixLogInfo {
  static constexpr std::size_t kObjectNameSize = 256;
  static constexpr std::size_t kDetailSize = 4096;

  // Every number 0, both texts empty.
  OvixLogInfo();
  ~OvixLogInfo();
  OvixLogInfo(const OvixLogInfo&) = delete;
  OvixLogInfo& operator=(const OvixLogInfo&) = delete;

  int logType = 0;
  uint32_t hostIP = 0;          // client's IPv4 address as a number (0x7F000001 = 127.0.0.1)
  int logCategory = 0;
  int cmdCode = 0;
  char objectName[kObjectNameSize];
  char* detail;                 // kDetailSize bytes, owned by the record
  int errorCode = 0;
  uint8_t sourceModule = 0;
  uint8_t resultFlag = 0;       // 0 success, 1 partial, 2 failure
};

class OVIX_API OvixCommonDBUtility {
public:
  // Longest user name kept, in bytes; name buffers hold kUserNameMax + 1 bytes.
  static constexpr std::size_t kUserNameMax = 511;

  // The service, or null when the database cannot be had (no fmdb.cfg, the pool cannot be
  // opened); opens the process's pool on first need.
  static OvixCommonDBUtility* Instance();

  // Writes the name of user `userId` into `name` (at least kUserNameMax + 1 bytes), cut to
  // kUserNameMax bytes and zero-terminated. 0 when the user exists; -1 when not (name
  // untouched); -2 on a database failure (logged).
  int OvixGetUserName(unsigned int userId, char* name);
  // Looks up the zero-terminated `name` (at most kUserNameMax bytes read) exactly. 0 with
  // `userId` written when the user exists; -1 when not and -2 on a database failure (logged),
  // `userId` untouched.
  int OvixGetUserIDByName(char* name, unsigned int& userId);
  // Stores `info` with the current time (seconds since 1970, UTC); `mode` is reserved (0).
  // Texts are read up to their buffer's size. 0 when stored; -1 for a null record; -2 on a
  // database failure (logged).
  int OvixWriteLog(OvixLogInfo* info, int mode);

  OvixCommonDBUtility(const OvixCommonDBUtility&) = delete;
  OvixCommonDBUtility& operator=(const OvixCommonDBUtility&) = delete;

private:
  OvixCommonDBUtility() = default;
};
