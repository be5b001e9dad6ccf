// fm_alarmd's processing thread and HTTP API in one process on SQLite, used from several client
// threads at once (run under ThreadSanitizer too): lists, status, metrics and an event stream
// while stored alarms are applied and actions committed, and the API's bounds.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "alarmd_settings.h"
#include "change_feed.h"
#include "fm_trapfaultapi/platform/access_check.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "http_api.h"
#include "processor.h"
#include "test_database.h"

namespace {

using nlohmann::json;

// Runs the alarm processor and its HTTP API inside the test process and drives them as outside
// clients would. SetUp prepares a SQLite database, binds the API to a free port and starts both.
// The tests then insert rows into tbl_alarm, the processor turns them into numbered changes, and
// the API serves the outcome as lists, counts and an event stream. The first test waits for known
// change numbers before it checks results. Stream callbacks look at their stop flag only when data
// arrives, so the flag has to be set before one last alarm is stored.
class Service : public ::testing::Test {
protected:
  void SetUp() override {
    db = std::make_unique<fmtest::TestDatabase>(fmtest::DbBackend::SQLite, root);
    for (const char* f : {"db/alarm_schema.sql", "db/alarmd_schema.sql", "db/security_schema.sql"}) db->execFile(f);
    db->exec("insert into tbl_sec_user (UserID, UserName) values (5, 'alice')");
    ASSERT_EQ(Ovixfmdb::CDBMaintain::instance()->Init(4), Ovixfmdb::FMDB_SUCCESS);
    std::string why;
    ASSERT_TRUE(Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), dbSettings, why)) << why;
    // Port 0 lets the system pick a free port. Clients read it back with api->port(), so bind
    // comes before the first request.
    settings.listen.port = 0;
    settings.pollMs = 10;
    settings.batchAlarms = 50;
    settings.httpThreads = 6;
    settings.maxEventStreams = 2;
    processor = std::make_unique<fmalarm::Processor>(settings, dbSettings, feed);
    api = std::make_unique<fmalarm::ApiServer>(settings, "", *processor, feed);
    ASSERT_TRUE(api->bind(why)) << why;
    processor->start();
    api->start();
  }
  void TearDown() override {
    // TearDown also runs after a failed ASSERT in SetUp, when either pointer may still be null.
    // The API stops first because it was built on the processor.
    if (api) api->stop();
    if (processor) processor->stop();
    api.reset();
    processor.reset();
    Ovixfmdb::CDBMaintain::instance()->Shutdown();
  }

  // Stores n rows in one transaction, so none can be read before the commit. AlarmID and port both
  // come from i % 20: rows 0 to 199 are twenty alarms stored ten times each, and row 205 is alarm
  // 5 again.
  void storeAlarms(int first, int n, int category) {
    auto conn = db->connect();
    conn->Begin();
    for (int i = first; i < first + n; ++i) {
      SACommand cmd(conn.get(), "insert into tbl_alarm (DevID, DevType, AlarmID, AlarmLevel, Category, AlarmType, NEFDN, "
                                "FDN, OccurUtc, OccurNeTime, OccurDst) values (7, 12, ?, 2, ?, 1, 'NE=7', ?, 100, 100, 0)");
      cmd.bind(1, i % 20).bind(2, category).bind(3, "NE=7/Port=" + std::to_string(i % 20));
      cmd.Execute();
    }
    conn->Commit();
  }

  // A failed request gives -1, below every awaited number, so waitForChange simply asks again.
  long long changeSeq() {
    const auto r = client().Get("/api/v1/status");
    if (!r || r->status != 200) return -1;
    return json::parse(r->body)["cursor"]["changeSeq"].get<long long>();
  }

  void waitForChange(long long n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (changeSeq() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(changeSeq(), n);
  }

  // Each call makes a new client, so threads never share a connection. The timeout turns a stuck
  // request into a failed result.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", api->port());
    c.set_read_timeout(20, 0);
    return c;
  }

  // Members are destroyed in reverse order, so the API and the processor go before the feed and
  // settings they were built with.
  fmtest::InstallRoot root;
  std::unique_ptr<fmtest::TestDatabase> db;
  Ovixfmdb::DBSettings dbSettings;
  fmalarm::AlarmdSettings settings;
  fmalarm::ChangeFeed feed;
  std::unique_ptr<fmalarm::Processor> processor;
  std::unique_ptr<fmalarm::ApiServer> api;
};

TEST_F(Service, ClientsSideBySideWhileAlarmsAreApplied) {
  const std::string token = ovix_access::tokenService().issue("alice", 3600, {"127.0.0.1"});
  ASSERT_FALSE(token.empty());
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  // An event stream that reads the changes as they come.
  std::atomic<long long> streamed{0};
  std::thread stream([&] {
    httplib::Client c("127.0.0.1", api->port());
    c.set_read_timeout(30, 0);
    // Data arrives in pieces that may split an event or hold several, so text is kept here until a
    // blank line completes an event.
    std::string buffer;
    c.Get("/api/v1/events?after=0", [&](const char* data, std::size_t n) {
      buffer.append(data, n);
      std::size_t at;
      while ((at = buffer.find("\n\n")) != std::string::npos) {
        // Blocks without a leading id are dropped uncounted. stoll stops at the first character
        // that is no digit, so the rest of the buffer after the number does no harm.
        if (buffer.compare(0, 4, "id: ") == 0) streamed = std::stoll(buffer.substr(4));
        buffer.erase(0, at + 2);
      }
      return !stop.load();
    });
  });
  std::vector<std::thread> readers;
  for (const char* path : {"/api/v1/alarms?status=active&limit=10", "/api/v1/status", "/metrics",
                           "/api/v1/counts?level=major"}) {
    // The path is captured by value because the loop variable is gone once the thread runs on.
    readers.emplace_back([&, path] {
      while (!stop.load()) {
        const auto r = client().Get(path);
        if (!r || r->status != 200) ++failures;
      }
    });
  }
  storeAlarms(0, 200, 1);   // 20 raises, 180 repeats
  storeAlarms(200, 10, 2);  // ten of them cleared by their notice (no configuration: notice clears)
  // Every stored row counts as one change, repeats included: 200 + 10 = 210.
  waitForChange(210);
  // Actions while the readers read: ack the twenty alarms (ten cleared ones go to the history).
  int done = 0;
  // The database is new and the twenty raises are its first rows, so their refs are 1 to 20.
  for (int ref = 1; ref <= 20; ++ref) {
    const auto r = client().Post(("/api/v1/alarms/" + std::to_string(ref) + "/ack").c_str(),
                                 httplib::Headers{{"Authorization", "Bearer " + token}}, "", "application/json");
    ASSERT_TRUE(r);
    done += r->status == 200 ? 1 : 0;
  }
  EXPECT_EQ(done, 20);
  // Each acknowledgement is a change as well: 210 + 20 = 230.
  waitForChange(230);
  // The status can show 230 before the stream has read that far, so the stream gets a wait of its
  // own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (streamed.load() < 230 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop = true;
  for (auto& t : readers) t.join();
  storeAlarms(210, 1, 3);  // one more change wakes the stream, which then sees `stop`
  stream.join();
  // At least, not exactly: the alarm stored to wake the stream may have been counted too.
  EXPECT_EQ(streamed.load() >= 230, true) << streamed.load();
  EXPECT_EQ(failures.load(), 0);
  const auto counts = json::parse(client().Get("/api/v1/counts")->body);
  EXPECT_EQ(counts["byStatus"], json({{"2", 10}}));  // ten active and acknowledged; ten in the history
  const auto history = json::parse(client().Get("/api/v1/alarms?view=history")->body);
  EXPECT_EQ(history["alarms"].size(), 10u);
}

TEST_F(Service, RequestsAreBounded) {
  // The two refused ack requests carry no Authorization header, so the statuses 400 and 413 show
  // that the token in the query and the body of 20000 bytes are turned down on their own account.
  const struct {
    const char* method;
    std::string path;
    std::string body;
    int status;
  } kCases[] = {
      {"GET", "/api/v1/nothing", "", 404},
      {"GET", "/api/v1/alarms/1/clear", "", 405},
      {"DELETE", "/api/v1/alarms/1", "", 405},
      {"POST", "/api/v1/alarms/1/ack?token=abc", "", 400},
      {"POST", "/api/v1/alarms/1/ack", std::string(20000, 'x'), 413},
      {"GET", "/api/v1/alarms?limit=0", "", 400},
      {"GET", "/api/v1/counts?by=week", "", 400},
      {"GET", "/api/v1/counts?by=day&since=0", "", 400},
      {"GET", "/api/v1/events?after=x", "", 400},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto cl = client();
    httplib::Result r = std::string(c.method) == "GET"      ? cl.Get(c.path.c_str())
                        : std::string(c.method) == "DELETE" ? cl.Delete(c.path.c_str())
                                                            : cl.Post(c.path.c_str(), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Parsing without exceptions makes a body that is not JSON fail the check below, which prints
    // it, instead of throwing.
    const json body = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << r->body;
  }
  // Event streams beyond MAX_EVENT_STREAMS are refused, not queued.
  std::atomic<bool> stop{false};
  std::vector<std::thread> streams;
  for (int i = 0; i < 2; ++i) {
    streams.emplace_back([&] {
      httplib::Client c("127.0.0.1", api->port());
      c.Get("/api/v1/events", [&](const char*, std::size_t) { return !stop.load(); });
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both streams must be registered in the feed first, or the third request could take a free
  // place.
  while (feed.streams() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto third = client().Get("/api/v1/events");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  // Set before the alarm is stored. The other way round, the streams could use up the change while
  // the flag is still false and then wait on.
  stop = true;
  storeAlarms(0, 1, 3);  // a change: the streams write, see `stop` and end
  for (auto& t : streams) t.join();
}

}  // namespace
