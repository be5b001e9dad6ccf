// A connection of a program's own to the database of fmdb.cfg (the alarm writer's, the alarm
// service's), opened as the settings say: their time-out, password file and fetch size.
#pragma once

#include <memory>

#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/sqlclient.h"

namespace fmapp {

// `cancel`, when given, ends the connection's waits from another thread (SACancelToken).
inline std::unique_ptr<SAConnection> connectOwn(const Ovixfmdb::DBSettings& settings,
                                                std::shared_ptr<SACancelToken> cancel = nullptr) {
  SAConnectOptions opts;
  opts.timeoutMs = settings.timeoutMs;
  opts.passFile = settings.passFile;
  opts.fetchRows = settings.fetchRows;
  opts.cancel = std::move(cancel);
  return SAConnection::Connect(settings.url, opts);
}

}  // namespace fmapp
