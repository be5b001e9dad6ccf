// libFuzzer target: any query string given to fm_alarmd's filter ("k=v&k=v", as its HTTP API
// takes it, without URL decoding). Besides not crashing: a refused filter says why; an accepted one gives SQL whose placeholders are exactly its bound values, and no
// FDN prefix of twelve bytes or more ever stands in the SQL text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alarm_filter.h"
#include "alarm_sql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  fmalarm::Params params;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t amp = std::min(text.find('&', start), text.size());
    const std::string pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      params.emplace_back(pair, "");
    } else {
      params.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
  }
  fmalarm::AlarmQuery query;
  fmalarm::FilterError error;
  if (!fmalarm::parseFilter(params, query, error)) {
    if (error.reason.empty()) std::abort();
    return 0;
  }
  fmalarm::SqlText sql;
  std::string why;
  if (!fmalarm::listSql(query, "fm.", sql, why)) std::abort();  // every accepted filter has SQL
  std::size_t marks = 0;
  for (char c : sql.text) marks += c == '?' ? 1 : 0;
  if (marks != sql.params.size()) std::abort();
  fmalarm::Params other = params;
  bool hasFdn = false;
  for (auto& p : other) {
    if (p.first == "fdn") {
      p.second = "X";
      hasFdn = true;
    }
  }
  if (hasFdn) {
    fmalarm::AlarmQuery again;
    fmalarm::SqlText sql2;
    if (!fmalarm::parseFilter(other, again, error) || !fmalarm::listSql(again, "fm.", sql2, why)) std::abort();
    if (sql2.text != sql.text) std::abort();
  }
  return 0;
}
