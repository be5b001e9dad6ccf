// Internal to the common database engine: one bound query on a pooled connection.
#pragma once

#include <functional>
#include <string>

#include "fm_trapfaultapi/platform/sqlclient.h"

namespace commdb {

// Runs `sql` (every "%s" replaced by the configured table prefix) on a connection of the
// process's pool: `bind` sets the parameters, `row` is called for each row. False, with one
// run-log line carrying the database's error, when the pool cannot be had or the query fails.
bool query(const std::string& sql, const std::function<void(SACommand&)>& bind,
           const std::function<void(SACommand&)>& row);

// "?, ?, ..., ?" with `n` placeholders.
std::string placeholders(std::size_t n);

}  // namespace commdb
