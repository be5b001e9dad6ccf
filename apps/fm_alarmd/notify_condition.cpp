// Register conditions of remote-notify plug-ins into query conditions.
#include "notify_condition.h"

#include <string_view>
#include <vector>

#include "fm_apps/text.h"

namespace fmalarm {

namespace {

// Turns a plug-in's register condition into an AlarmQuery in three steps: the text is split at &
// and each value decoded, the pairs go through parseFilter, and the status condition is taken out
// again when the text named neither view nor status. The first refused part ends the work.
constexpr std::size_t kMaxConditionBytes = 1024;

// False when a % has fewer than two characters after it or they are not hexadecimal; out then
// holds only what came before. "a%2Cb" becomes "a,b", and a + stays a +.
bool percentDecoded(const std::string& text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    std::vector<unsigned char> byte;
    if (i + 2 >= text.size() || !fmapp::parseHex(std::string_view(text).substr(i + 1, 2), byte)) return false;
    out += static_cast<char>(byte[0]);
    i += 2;
  }
  return true;
}

bool fail(FilterError& e, const std::string& parameter, const std::string& reason) {
  e.parameter = parameter;
  e.reason = reason;
  return false;
}

}  // namespace

bool parseNotifyCondition(const std::string& text, AlarmQuery& q, FilterError& e) {
  if (text.size() > kMaxConditionBytes) return fail(e, "", "longer than 1024 bytes");
  Params params;
  bool statusGiven = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string::npos) amp = text.size();
    const std::string item = text.substr(start, amp - start);
    start = amp + 1;
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return fail(e, item, "not a word=value pair");
    const std::string word = item.substr(0, eq);
    std::string value;
    // Decoding comes after the split, so %26 puts an & inside a value.
    if (!percentDecoded(item.substr(eq + 1), value)) return fail(e, word, "a % that is not followed by two hexadecimal digits");
    if (word == "limit" || word == "cursor") return fail(e, word, "pages do not apply to a register condition");
    if (word == "view" && value == "stored") return fail(e, word, "the stored alarms make no changes");
    statusGiven = statusGiven || word == "view" || word == "status";
    params.emplace_back(word, value);
  }
  // The loop ends once start reaches the size, so the empty item after a last & is not seen there;
  // the one in "a=1&&b=2" is.
  if (!text.empty() && text.back() == '&') return fail(e, "", "ends with &");
  if (!parseFilter(params, q, e)) return false;
  if (!statusGiven) {
    // The filter always asks for a view's statuses; a condition without one takes every status.
    for (auto it = q.conds.begin(); it != q.conds.end(); ++it) {
      if (it->fieldName() == kCondStatus) {
        q.conds.erase(it);
        break;
      }
    }
    const std::string head = std::string(kCondStatus) + " AND ";
    if (q.fields.compare(0, head.size(), head) == 0) q.fields.erase(0, head.size());
  }
  return true;
}

}  // namespace fmalarm
