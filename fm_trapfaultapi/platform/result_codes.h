// The result codes shared by the library's query-condition, list-to-string, error-table and
// operation-log operations and by the platform's services (the database pool among them).
#pragma once

namespace ovix_result {

constexpr int kDone = 33000;         // done; what the platform's services report for success
constexpr int kPartlyFailed = 33001; // some of the work succeeded, some failed
constexpr int kFailed = 33002;       // refused or failed

}  // namespace ovix_result
