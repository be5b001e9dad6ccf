// The register condition of a remote-notify plug-in: the HTTP API's alarm filter as a query
// string ("level=critical,major&device=7"), turned into query conditions by the same filter
// (alarm_filter.h), so that a plug-in's condition and an API query select alike.
//
// Differences from a query: limit, cursor and view=stored do not apply; without view and status
// no status is asked for (every change matches, whatever status it left its alarm in).
#pragma once

#include <string>

#include "alarm_filter.h"

namespace fmalarm {

// Fills `query` from the condition `text`; false with `error` naming what is refused.
bool parseNotifyCondition(const std::string& text, AlarmQuery& query, FilterError& error);

}  // namespace fmalarm
