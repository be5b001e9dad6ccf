// The counter table (counters.h): every row on the counters line and in /metrics, under names
// that map one to one; the line's keys the scripts read, in their order; the README's table.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "counters.h"
#include "metrics.h"
#include "readme_table.h"

namespace {

using fmrecv::Counter;
using fmrecv::CounterRow;

std::vector<std::pair<std::string, std::string>> lineValues(const std::string& line) {
  const std::string head = "fm_trapreceiver counters:";
  EXPECT_EQ(line.compare(0, head.size(), head), 0) << line;
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(line.substr(head.size()));
  for (std::string word; in >> word;) {
    const std::size_t eq = word.find('=');
    out.emplace_back(word.substr(0, eq), eq == std::string::npos ? "" : word.substr(eq + 1));
  }
  return out;
}

std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (l.empty() || l[0] == '#') continue;
    const std::size_t space = l.rfind(' ');
    out[l.substr(0, space)] = l.substr(space + 1);
  }
  return out;
}

std::string series(const CounterRow& row) {
  return std::string(row.metric) +
         (row.label != nullptr ? std::string("{") + row.label + "=\"" + row.labelValue + "\"}" : std::string());
}

// Each counter gets a value of its own, so that a row showing another's value is seen.
fmrecv::CounterSnapshot distinct() {
  fmrecv::CounterSnapshot s;
  for (int c = 0; c < fmrecv::kCounterCount; ++c) s.value[c] = 1000 + static_cast<std::uint64_t>(c);
  return s;
}

TEST(CounterTable, EveryRowOnTheLineAndInMetricsOneToOne) {
  const fmrecv::CounterSnapshot s = distinct();
  const auto line = lineValues(fmrecv::countersLine(s));
  ASSERT_EQ(line.size(), fmrecv::kCounterRows);
  fmrecv::Metrics metrics([&] {
    fmrecv::MetricsSnapshot m;
    m.counters = s;
    return m;
  });
  auto shown = samples(metrics.text());
  std::set<std::string> keys, names;
  std::set<int> ids;
  std::vector<std::string> lineOnly;
  for (std::size_t i = 0; i < fmrecv::kCounterRows; ++i) {
    const CounterRow& row = fmrecv::kCounterTable[i];
    SCOPED_TRACE(row.key);
    EXPECT_TRUE(keys.insert(row.key).second) << "a key twice";
    EXPECT_TRUE(ids.insert(static_cast<int>(row.id)).second) << "a counter on two rows";
    EXPECT_EQ(line[i].first, row.key);
    EXPECT_EQ(line[i].second, std::to_string(s[row.id]));
    if (row.metric == nullptr) {
      lineOnly.push_back(row.key);
      continue;
    }
    EXPECT_TRUE(names.insert(series(row)).second) << "a series twice";
    EXPECT_EQ(shown[series(row)], std::to_string(s[row.id])) << series(row);
    shown.erase(series(row));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(fmrecv::kCounterCount)) << "a counter on no row";
  // Two keys of the line have no series: the sum of the two dropped reasons (which /metrics
  // shows apart) and a count that can no longer move.
  EXPECT_EQ(lineOnly, (std::vector<std::string>{"dropped", "devicelookupfailed"}));
  // What /metrics shows besides: the series that have no key on the line.
  for (auto it = shown.begin(); it != shown.end();) {
    it = it->first.rfind("fm_trapreceiver_store_seconds", 0) == 0 ? shown.erase(it) : std::next(it);
  }
  EXPECT_EQ(shown, (std::map<std::string, std::string>{{"fm_trapreceiver_build_info{version=\"" FM_VERSION "\"}", "1"}}));
}

// The keys of the line as scripts and tests read them since before the table, in their order,
// then the keys the table added.
TEST(CounterTable, LineKeepsTheKeysScriptsRead) {
  std::vector<std::string> keys;
  for (const auto& kv : lineValues(fmrecv::countersLine(fmrecv::CounterSnapshot()))) keys.push_back(kv.first);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "received", "dispatched", "unmatched", "invalid", "malformed", "dropped", "accepted", "stored",
                      "waiting", "spoolfull", "spoolerror", "deadletter", "traps", "informs", "informsanswered",
                      "informretransmitted", "informsnotkept", "v3reports", "devicelookupfailed", "v3unknownuser",
                      "v3authfailure", "v3notintime", "v3lowlevel", "v3unsupportedlevel", "v3decryption",
                      "v3unknownengine", "unknowndevice", "noplugin", "noalarm", "recordrefused", "traprecords",
                      "traprecordsstored", "traprecordswaiting", "traprecordsspoolfull", "traprecordsspoolerror",
                      "traprecordsdeadletter",
                      // added with the table:
                      "droppedcommunity", "droppedreceivebuffer", "reloads", "reloadfailures",
                      "lastreloadsuccessful", "databaseup", "oldestwaitingseconds"}));
}

// The receive threads' counters: `dropped` is the sum of the two reasons, devicelookupfailed 0.
TEST(CounterTable, ReceiveCountersFillTheirRows) {
  fmrecv::ReceiveCounters counters;
  counters[Counter::Received] += 9;
  ++counters[Counter::DroppedCommunity];
  counters[Counter::DroppedReceiveBuffer] += 3;
  ++counters[Counter::V3Decryption];
  fmrecv::CounterSnapshot s;
  counters.addTo(s);
  EXPECT_EQ(s[Counter::Received], 9u);
  EXPECT_EQ(s[Counter::Dropped], 4u);
  EXPECT_EQ(s[Counter::V3Decryption], 1u);
  EXPECT_EQ(s[Counter::DeviceLookupFailed], 0u);
  EXPECT_EQ(s[Counter::Stored], 0u) << "the store's rows are not the receive threads'";
}

// The README's metrics table is the one --metrics-table prints.
TEST(CounterTable, ReadmeShowsTheTable) {
  fmtest::expectReadmeTable(FM_README, "<!-- metrics table: printed by fm_trapreceiver --metrics-table -->",
                            "<!-- end of the metrics table -->", fmrecv::metricsTableMarkdown());
}

}  // namespace
