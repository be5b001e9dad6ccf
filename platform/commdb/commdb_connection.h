// Internal to the common database engine: one bound query on a pooled connection.
#pragma once

#include <functional>
#include <string>

#include "fm_trapfaultapi/platform/sqlclient.h"

namespace commdb {

// Runs `sql` (every "%s" replaced by the configured table prefix) on a connection of the
// process's pool: `bind` sets the parameters, `row` is called for each row. False when the pool
// cannot be had or the query fails: with one run-log line carrying the database's error, or,
// when `why` is given, with that error in `why` and no line.
bool query(const std::string& sql, const std::function<void(SACommand&)>& bind,
           const std::function<void(SACommand&)>& row, std::string* why = nullptr);

// "?, ?, ..., ?" with `n` placeholders.
std::string placeholders(std::size_t n);

}  // namespace commdb
