// fmtool alarms (with a filter), ack, unack, clear and token: the alarm service's commands.
#include "alarm_commands.h"

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "alarm_json.h"
#include "alarm_sql.h"
#include "diagnostics.h"
#include "fm_apps/text.h"
#include "alarmd_settings.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace fmtool {

namespace {

using nlohmann::json;

constexpr int kPageRows = 10000;         // rows asked for at once
constexpr long long kMaxRows = 1000000;  // rows of one listing

int refused(const std::string& why) {
  std::fprintf(stderr, "fmtool: %s\n", why.c_str());
  return kRefused;
}

// Options of `alarms` and the filter parameter each one is (alarm_filter.h).
struct FilterOption {
  const char* option;
  const char* param;
  bool flag;  // takes no value
};

const FilterOption kFilterOptions[] = {
    {"--view", "view", false},     {"--status", "status", false},   {"--level", "level", false},
    {"--type", "type", false},     {"--category", "category", false}, {"--device", "device", false},
    {"--alarm-id", "alarmid", false}, {"--fdn", "fdn", false},      {"--since", "since", false},
    {"--until", "until", false},   {"--correlation", "correlation", false}, {"--nb", "nb", true},
};

const FilterOption* filterOption(const std::string& arg) {
  for (const FilterOption& o : kFilterOptions) {
    if (arg == o.option) return &o;
  }
  return nullptr;
}

std::string optionOf(const std::string& param) {
  for (const FilterOption& o : kFilterOptions) {
    if (param == o.param) return o.option;
  }
  return param == "limit" ? "--limit" : param;
}

bool openDatabase() {
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fmtool: OVIX_ROOT is not set\n");
    return false;
  }
  return openAlarmDatabase(1);
}

std::string localTime(long long seconds) {
  std::string text;
  if (seconds == 0 || DalvTools::LongTmToString(static_cast<long>(seconds), text) == 0) return "-";
  return text;
}

void printStored(const std::vector<fmalarm::AlarmRow>& rows) {
  // The columns of the plain `fmtool alarms`.
  std::printf("%-6s %-6s %-7s %-7s %-5s %-3s %-4s %-20s %-16s %-22s %s\n", "Seq", "DevID", "DevType", "AlarmID", "Level",
              "Cat", "Type", "OccurUtc", "SourceIP", "FDN", "AlarmName / FieldText");
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
    std::string when;
    DalvTools::CalendarToString(static_cast<long>(r->first.utc), when);
    std::printf("%-6lld %-6lld %-7lld %-7lld %-5d %-3d %-4d %-20s %-16s %-22s %s / %s\n", r->ref, r->devId, r->devType,
                r->alarmId, r->level, r->category, r->type, when.c_str(), r->sourceIp.c_str(), r->fdn.c_str(),
                r->name.c_str(), r->fieldText.c_str());
  }
}

void printAlarms(const std::vector<fmalarm::AlarmRow>& rows) {
  std::printf("%-8s %-26s %-8s %-6s %-6s %-7s %-19s %-19s %-22s %s\n", "ID", "Status", "Level", "Count", "DevID",
              "AlarmID", "First (local)", "Last (local)", "FDN", "AlarmName");
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) {
    std::string status = fmalarm::statusText(r->status);
    if (r->status == fmalarm::kStatusEvent) status += " (" + r->reason + ")";
    std::printf("%-8lld %-26s %-8s %-6lld %-6lld %-7lld %-19s %-19s %-22s %s\n", r->ref, status.c_str(),
                fmalarm::levelText(r->level), r->count, r->devId, r->alarmId, localTime(r->first.utc).c_str(),
                localTime(r->last.utc).c_str(), r->fdn.c_str(), r->name.c_str());
  }
}

// The token of an action: "-" reads it from standard input, "@FILE" from a file, and without
// --token FM_TOKEN holds it. A token written on the command line is refused: every user of the
// host can read a command line.
bool readToken(const std::string* option, std::string& token, std::string& why) {
  std::string line;
  if (option == nullptr) {
    const char* env = std::getenv("FM_TOKEN");
    if (env == nullptr || *env == '\0') {
      why = "an action needs a token: --token - (standard input), --token @FILE, or FM_TOKEN";
      return false;
    }
    line = env;
  } else if (*option == "-") {
    if (!std::getline(std::cin, line)) {
      why = "--token -: no token on standard input";
      return false;
    }
  } else if (!option->empty() && (*option)[0] == '@') {
    std::ifstream in(option->substr(1));
    if (!in || !std::getline(in, line)) {
      why = "--token " + *option + ": cannot read a token from that file";
      return false;
    }
  } else {
    why = "--token takes - (standard input) or @FILE: a token on the command line is visible to every user of the host";
    return false;
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (line.empty()) {
    why = "the token is empty";
    return false;
  }
  token = line;
  return true;
}

}  // namespace

bool isAlarmQuery(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.compare(0, 2, "--") == 0) return true;
  }
  return false;
}

int cmdAlarmQuery(const std::vector<std::string>& args) {
  fmalarm::Params params;
  bool json = false;
  bool viewGiven = false;
  bool statusGiven = false;
  long long limit = 1000;
  bool limitGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    if (a == "--limit" || (a.compare(0, 2, "--") != 0 && !limitGiven)) {
      const std::string value = a == "--limit" ? (i + 1 < args.size() ? args[++i] : "") : a;
      if (!fmapp::parseInteger(value, 1, kMaxRows, limit, fmapp::Sign::None)) return usage("alarms: the limit is a number from 1 to 1000000");
      limitGiven = true;
      continue;
    }
    const FilterOption* o = filterOption(a);
    if (o == nullptr) return usage("alarms: unknown option " + a);
    if (o->flag) {
      params.emplace_back(o->param, "1");
      continue;
    }
    if (i + 1 >= args.size()) return usage("alarms: " + a + " needs a value");
    params.emplace_back(o->param, args[++i]);
    viewGiven = viewGiven || a == "--view";
    statusGiven = statusGiven || a == "--status";
  }
  // The alarms fm_trapreceiver stored, as `fmtool alarms` always listed; a status is the
  // current alarms'.
  if (!viewGiven) params.emplace_back("view", statusGiven ? "current" : "stored");
  const int pageRows = static_cast<int>(std::min<long long>(limit, kPageRows));
  params.emplace_back("limit", std::to_string(pageRows));

  fmalarm::AlarmQuery query;
  fmalarm::FilterError error;
  if (!fmalarm::parseFilter(params, query, error, fmalarm::FilterLimits{pageRows, kPageRows})) {
    return usage("alarms: " + optionOf(error.parameter) + ": " + error.reason);
  }
  if (!openDatabase()) return kRefused;
  std::vector<fmalarm::AlarmRow> rows;
  try {
    Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
    SAPooledConnection conn = db->GetDBPool()->getConnection(db->getConnPoolTimeOut());
    while (static_cast<long long>(rows.size()) < limit) {
      query.limit = static_cast<int>(std::min<long long>(kPageRows, limit - static_cast<long long>(rows.size())));
      const fmalarm::Page page = fmalarm::runList(*conn.connection(), Ovixfmdb::CDBMaintain::getFullTblNamePre(), query);
      rows.insert(rows.end(), page.rows.begin(), page.rows.end());
      if (page.next == 0) break;
      query.before = page.next;
    }
  } catch (const SAException& e) {
    return refused(e.ErrText());
  } catch (const std::invalid_argument& e) {
    return refused(e.what());
  }
  if (json) {
    nlohmann::json alarms = nlohmann::json::array();
    for (const auto& r : rows) alarms.push_back(fmalarm::alarmJson(r, query.view));
    std::printf("%s\n", fmalarm::dumpJson({{"view", fmalarm::viewName(query.view)}, {"alarms", alarms}}, 2).c_str());
    return kOk;
  }
  if (query.view == fmalarm::View::Stored) {
    printStored(rows);
  } else {
    printAlarms(rows);
  }
  std::printf("%zu alarm(s)\n", rows.size());
  return kOk;
}

int cmdAlarmAction(const std::string& action, const std::vector<std::string>& args) {
  long long ref = 0;
  std::string url;
  const std::string* tokenOption = nullptr;
  bool idGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--token" || args[i] == "--url") && i + 1 < args.size()) {
      if (args[i] == "--token") {
        tokenOption = &args[++i];
      } else {
        url = args[++i];
      }
    } else if (!idGiven && fmapp::parseInteger(args[i], 1, 999999999999999999LL, ref, fmapp::Sign::None)) {
      idGiven = true;
    } else {
      return usage(action + " takes an alarm id, --token - or --token @FILE, and --url http://ADDRESS:PORT");
    }
  }
  if (!idGiven) return usage(action + " needs the id of an alarm");
  std::string token, why;
  if (!readToken(tokenOption, token, why)) return usage(action + ": " + why);
  if (url.empty()) {
    // The service's own listener, from the root's alarmd.cfg.
    fmalarm::AlarmdSettings settings;
    fmalarm::SettingsReport report;
    if (VokGetRootPath(why) != 0) fmalarm::loadAlarmdSettings(fmalarm::alarmdSettingsFile(), settings, report);
    if (!report.ok()) return refused(report.errors.front());
    url = "http://" + fmalarm::listenText(settings.listen);
  }
  if (url.compare(0, 7, "http://") != 0) return usage(action + ": --url is http://ADDRESS:PORT");
  httplib::Client client(url);
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(20, 0);
  const httplib::Headers headers = {{"Authorization", "Bearer " + token}};
  const std::string path = "/api/v1/alarms/" + std::to_string(ref) + "/" + action;
  auto res = client.Post(path.c_str(), headers, "", "application/json");
  if (!res) return refused("cannot reach fm_alarmd at " + url + ": " + httplib::to_string(res.error()));
  const nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (res->status != 200) {
    const std::string reason = body.is_object() && body.contains("error") && body["error"].is_string()
                                   ? body["error"].get<std::string>()
                                   : res->body;
    return refused(action + " " + std::to_string(ref) + " refused (HTTP " + std::to_string(res->status) + "): " + reason);
  }
  const nlohmann::json& alarm = body.is_object() ? body.value("alarm", nlohmann::json::object()) : nlohmann::json::object();
  std::printf("alarm %lld: %s\n", ref, alarm.value("statusText", std::string("?")).c_str());
  return kOk;
}

int cmdToken(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "revoke" && args.size() == 1) {
    std::string token, why;
    const std::string fromStdin = "-";
    if (!readToken(&fromStdin, token, why)) return usage("token revoke: " + why);
    if (!openDatabase()) return kRefused;
    if (!ovix_access::tokenService().revoke(token)) return refused("token revoke: no such token");
    std::printf("revoked\n");
    return kOk;
  }
  if (args.size() < 2 || args[0] != "issue") return usage("token takes issue USER [--hours N] [--acl LIST] or revoke");
  const std::string user = args[1];
  long long hours = 8;
  std::vector<std::string> acl = {"127.0.0.1", "::1"};
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (args[i] == "--hours" && i + 1 < args.size()) {
      if (!fmapp::parseInteger(args[++i], 1, 24 * 366, hours, fmapp::Sign::None)) return usage("token issue: --hours is 1 to 8784");
    } else if (args[i] == "--acl" && i + 1 < args.size()) {
      acl.clear();
      std::string list = args[++i];
      for (std::size_t start = 0; start <= list.size();) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        acl.push_back(list.substr(start, comma - start));
        start = comma + 1;
      }
      for (const std::string& entry : acl) {
        std::string canonical;
        if (!ovix_access::canonicalAclEntry(entry, canonical)) return usage("token issue: --acl: \"" + entry + "\" is no address or CIDR range");
      }
    } else {
      return usage("token issue USER [--hours N] [--acl ADDRESS/PREFIX,...]");
    }
  }
  if (!openDatabase()) return kRefused;
  const std::string token = ovix_access::tokenService().issue(user, hours * 3600, acl);
  if (token.empty()) return refused("token issue: the token store refused the token (see the run log)");
  std::printf("%s\n", token.c_str());
  return kOk;
}

}  // namespace fmtool
