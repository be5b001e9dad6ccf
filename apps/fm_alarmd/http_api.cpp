// fm_alarmd's HTTP API: routes, bounds, the event stream and the metrics page.
#include "http_api.h"

#include <httplib.h>

#include <strings.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "fm_apps/text.h"
#include "actions.h"
#include "alarm_json.h"
#include "alarm_sql.h"
#include "alarmd_log.h"
#include "console_pages.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"

namespace fmalarm {

namespace {

using nlohmann::json;

// Bytes: a request body beyond 16384 is refused by the server with 413.
constexpr std::size_t kMaxBody = 16 * 1024;
// Bounds the memory of one read. A stream further behind reads again: 1200 changes take reads of
// 500, 500 and 200.
constexpr int kChangesPerRead = 500;
constexpr std::chrono::seconds kKeepAlive{15};       // a comment line on an idle event stream
constexpr std::chrono::milliseconds kPollEvery{250};  // a standby's look at the newest change
// Each day costs a database query of its own, so this also bounds the queries of one request.
constexpr std::size_t kMaxDays = 366;                 // per-day counts of one request

// Request threads of a fixed number; a connection beyond them and a short queue waits in the
// listen queue (the accept loop waits), so neither threads nor descriptors grow without bound.
class BoundedPool : public httplib::TaskQueue {
public:
  // The threads start in the constructor's body, when the members declared after `m_threads`, the
  // lock and the conditions among them, exist already; starting them in the initializer list would
  // let work() use members not yet built.
  BoundedPool(std::size_t threads, std::size_t queued) : m_maxQueued(queued) {
    for (std::size_t i = 0; i < threads; ++i) m_threads.emplace_back([this] { work(); });
  }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock<std::mutex> g(m_lock);
    // This blocks the server's accept loop while the queue is full. A worker frees a place when it
    // takes a job, not when it ends one.
    m_room.wait(g, [this] { return m_jobs.size() < m_maxQueued; });
    m_jobs.push_back(std::move(fn));
    m_ready.notify_one();
  }

  // Jobs still queued are run, not dropped: a worker leaves only when the queue is empty. The
  // joins therefore wait for the requests in hand, and an event stream must have been told to end
  // before (see ApiServer::stop).
  void shutdown() override {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_shutdown = true;
    }
    m_ready.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> g(m_lock);
        m_ready.wait(g, [this] { return m_shutdown || !m_jobs.empty(); });
        if (m_jobs.empty()) return;  // shut down and nothing left
        fn = std::move(m_jobs.front());
        m_jobs.pop_front();
      }
      // Told after the lock is released, and the job runs without it, so that other workers take
      // jobs meanwhile.
      m_room.notify_one();
      fn();
    }
  }

  std::size_t m_maxQueued;
  std::vector<std::thread> m_threads;
  std::deque<std::function<void()>> m_jobs;
  std::mutex m_lock;
  std::condition_variable m_ready;
  std::condition_variable m_room;
  bool m_shutdown = false;
};

void sendJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // With the charset named, cpp-httplib leaves the reply uncompressed: it compresses a bare
  // "application/json" with brotli at its slowest quality whenever the client takes br (every
  // browser does), which made a page of 5,000 alarms take six seconds instead of a quarter.
  res.set_content(dumpJson(body), "application/json; charset=utf-8");
}

// `parameter` names the query parameter at fault for a client to point at; it is left out of the
// body when the error belongs to none.
void sendError(httplib::Response& res, int status, const std::string& reason, const std::string& parameter = "") {
  json body = {{"error", reason}};
  if (!parameter.empty()) body["parameter"] = parameter;
  sendJson(res, status, body);
}

// `skip` leaves out one parameter that is not a filter: counts() takes "by" for itself, and the
// rest goes to parseFilter. A repeated parameter is passed on as often as it came.
Params paramsOf(const httplib::Request& req, const char* skip = nullptr) {
  Params p;
  for (const auto& kv : req.params) {
    if (skip == nullptr || kv.first != skip) p.emplace_back(kv.first, kv.second);
  }
  return p;
}

// The token of "Authorization: Bearer <token>"; "" without one.
std::string bearerToken(const httplib::Request& req) {
  // The scheme is compared without regard to case, as HTTP asks. "Bearer " is 7 characters, so a
  // header of that length or less holds no token.
  const std::string auth = req.get_header_value("Authorization");
  return auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0 ? auth.substr(7) : "";
}

// The routes admit any run of digits; this refuses 0 and a number too large for a long long, which
// the callers answer with 404.
bool refNumber(const std::string& text, long long& ref) {
  return fmapp::parseInteger(text, 1LL, std::numeric_limits<long long>::max(), ref, fmapp::Sign::None);
}

// Levels 1 to 4 are always present, with 0 for one without alarms, so a client needs no test for a
// missing name. Other levels are not shown.
json severityCounts(const std::map<int, long long>& byLevel) {
  json j = json::object();
  for (int level = 1; level <= 4; ++level) {
    const auto it = byLevel.find(level);
    j[levelText(level)] = it == byLevel.end() ? 0 : it->second;
  }
  return j;
}

json countsJson(const Counts& c) {
  json byStatus = json::object();
  for (const auto& s : c.byStatus) byStatus[std::to_string(s.first)] = s.second;
  return {{"total", c.total}, {"bySeverity", severityCounts(c.byLevel)}, {"byStatus", byStatus}};
}

std::string localText(const DalvDateTimeStrc& r) {
  std::string date, time;
  // The library's call takes a structure it may change, so it gets a copy of the const one. Its 0
  // means failure, which gives an empty text.
  DalvDateTimeStrc copy = r;
  if (DalvTools::StrcTmToString(copy, date, time) == 0) return "";
  return date + " " + time;
}

}  // namespace

// What the request handlers share. They run on several threads at once, so anything they change
// here needs a lock; settings and prefix are const copies. The processor, the feed and the notify
// manager are not owned and must outlive the server; `notify` may be null.
struct ApiServer::Impl : ActionCounts {
  Impl(const AlarmdSettings& s, const std::string& p, Processor& proc, ChangeFeed& f, const NotifyManager* n)
      : settings(s), prefix(p), processor(proc), feed(f), notify(n) {}

  const AlarmdSettings settings;
  const std::string prefix;
  Processor& processor;
  ChangeFeed& feed;
  const NotifyManager* notify;
  httplib::Server server;

  // Guards `actions` and `responses`, which request threads raise and metrics() reads.
  std::mutex countLock;
  std::map<std::pair<std::string, std::string>, unsigned long long> actions;  // (action, result)
  std::map<int, unsigned long long> responses;                                  // HTTP status

  void count(Action action, const char* result) override {
    std::lock_guard<std::mutex> g(countLock);
    ++actions[{actionName(action), result}];
  }

  // Runs `work` on a pooled connection; a database failure becomes 503, a query the layer
  // refuses 400.
  bool withDb(httplib::Response& res, const std::function<void(SAConnection&)>& work) {
    // False means that the error reply is already in `res` and the caller must only return. True
    // means that `work` ran to its end, which may itself have sent a 404. Exceptions of other
    // types pass through to the server's exception handler and become a 500.
    Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
    Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
    SAConnectionPool* pool = db->GetDBPool();
    if (pool == nullptr) {
      sendError(res, 503, "the alarm database is not open");
      return false;
    }
    try {
      // The connection goes back to the pool when this block is left, also by an exception.
      SAPooledConnection conn = pool->getConnection(db->getConnPoolTimeOut());
      work(*conn.connection());
      return true;
    } catch (const SAException& e) {
      sendError(res, 503, "the alarm database is unavailable: " + e.ErrText());
    } catch (const std::invalid_argument& e) {
      sendError(res, 400, e.what());
    }
    return false;
  }

  void list(const httplib::Request& req, httplib::Response& res) {
    AlarmQuery q;
    FilterError fe;
    if (!parseFilter(paramsOf(req), q, fe)) return sendError(res, 400, fe.parameter + ": " + fe.reason, fe.parameter);
    withDb(res, [&](SAConnection& conn) {
      // Read before the page: a change after it may be in the page already (its state is whole,
      // so applying it again does no harm), none before it is missing.
      const long long changeSeq = lastChangeSeq(conn, prefix);
      // A `next` of 0 means that no page follows, sent as null; otherwise it is sent as a string.
      const Page page = runList(conn, prefix, q);
      json alarms = json::array();
      for (const AlarmRow& r : page.rows) alarms.push_back(alarmJson(r, q.view));
      sendJson(res, 200,
               {{"view", viewName(q.view)},
                {"alarms", alarms},
                {"next", page.next != 0 ? json(std::to_string(page.next)) : json(nullptr)},
                {"changeSeq", changeSeq}});
    });
  }

  void one(const httplib::Request& req, httplib::Response& res) {
    long long ref = 0;
    if (!refNumber(req.matches[1], ref)) return sendError(res, 404, "no such alarm");
    withDb(res, [&](SAConnection& conn) {
      // findAlarm sets `view` to where it found the alarm, and the alarm is then written in that
      // view's form.
      View view = View::Current;
      const auto row = findAlarm(conn, prefix, ref, &view);
      if (!row) return sendError(res, 404, "no alarm " + std::to_string(ref));
      sendJson(res, 200, {{"alarm", alarmJson(*row, view)}});
    });
  }

  void act(const httplib::Request& req, httplib::Response& res) {
    ActionRequest a;
    const std::string verb = req.matches[2];
    // The route admits only ack, unack and clear, so whatever is left here is clear. A new verb in
    // the route needs its own case, or it would clear alarms.
    a.action = verb == "ack" ? Action::Ack : verb == "unack" ? Action::Unack : Action::Clear;
    if (!refNumber(req.matches[1], a.ref)) return sendError(res, 404, "no such alarm");
    // Looked at before anything is done, so a request with a token in its URL or form is refused
    // without acting, even when its header holds one too.
    if (req.has_param("token")) {
      return sendError(res, 400, "a token goes in the Authorization header, never in the URL or a form", "token");
    }
    a.token = bearerToken(req);
    a.peer = req.remote_addr;
    // This object is passed as the ActionCounts, so the outcome reaches count() and the metrics
    // page.
    const ActionReply reply = performAction(a, processor, prefix, *this);
    // HTTP requires a 401 to name the scheme the client should use.
    if (reply.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    sendJson(res, reply.status, reply.body);
  }

  // The console's sign-in: whom the request's token names, judged as an action's token is.
  void session(const httplib::Request& req, httplib::Response& res) {
    const ActionReply reply = checkOperator(bearerToken(req), req.remote_addr);
    if (reply.status == 401) res.set_header("WWW-Authenticate", "Bearer");
    sendJson(res, reply.status, reply.body);
  }

  // Without "by" the filter is counted once. With by=day the range is cut into local days and the
  // same filter is counted for each, with since and until replaced by the bounds of that day.
  void counts(const httplib::Request& req, httplib::Response& res) {
    const std::string by = req.has_param("by") ? req.get_param_value("by") : "";
    if (!by.empty() && by != "day") return sendError(res, 400, "by: \"" + by + "\" is not day", "by");
    const Params params = paramsOf(req, "by");
    AlarmQuery q;
    FilterError fe;
    if (!parseFilter(params, q, fe)) return sendError(res, 400, fe.parameter + ": " + fe.reason, fe.parameter);
    if (by.empty()) {
      withDb(res, [&](SAConnection& conn) { sendJson(res, 200, countsJson(runCounts(conn, prefix, q))); });
      return;
    }
    // Both ends are needed, as an open range has no finite list of days.
    if (!q.hasSince || !q.hasUntil) return sendError(res, 400, "by=day: needs since and until", "by");
    // The server's local days of the range, as the library cuts them.
    DalvDateTimeStrc start, end;
    std::list<DalvDateTimeStrc> starts, ends;
    if (DalvTools::VokCvtInt2Time(static_cast<long>(q.since), start) != 1 ||
        DalvTools::VokCvtInt2Time(static_cast<long>(q.until), end) != 1 ||
        DalvTools::VokAnalyzeTimeSegment(start, end, starts, ends) != 1) {
      return sendError(res, 400, "since: the range cannot be cut into days", "since");
    }
    // Tested before a database connection is taken.
    if (starts.size() > kMaxDays) {
      return sendError(res, 400, "by=day: at most " + std::to_string(kMaxDays) + " days", "by");
    }
    std::vector<std::pair<long long, long long>> days;
    // The two lists run in step, one start and one end for each day; only `starts` is tested for
    // its end, so `ends` must be as long.
    for (auto s = starts.begin(), e = ends.begin(); s != starts.end(); ++s, ++e) {
      long from = -1, to = -1;
      DalvTools::VokCvtTime2Int(*s, from);
      DalvTools::VokCvtTime2Int(*e, to);
      days.emplace_back(from, to);
    }
    // One connection serves the queries of all days. The reply is sent after the last one, so a
    // failure on the way gives an error and no partial list.
    withDb(res, [&](SAConnection& conn) {
      json out = json::array();
      // `days` was built from these lists in the same order, so the three advance together: the
      // numbers filter, the lists give the texts.
      auto s = starts.begin(), e = ends.begin();
      for (const auto& day : days) {
        Params dayParams;
        for (const auto& p : params) {
          // The request's own range is dropped here and the day's is added below; the other
          // filters stay.
          if (p.first != "since" && p.first != "until") dayParams.push_back(p);
        }
        dayParams.emplace_back("since", std::to_string(day.first));
        dayParams.emplace_back("until", std::to_string(day.second));
        AlarmQuery dq;
        FilterError dfe;
        // Thrown rather than sent, to leave the loop and the lambda at once; withDb turns it into
        // a 400.
        if (!parseFilter(dayParams, dq, dfe)) throw std::invalid_argument(dfe.parameter + ": " + dfe.reason);
        json j = countsJson(runCounts(conn, prefix, dq));
        std::string date, time;
        DalvDateTimeStrc first = *s;
        DalvTools::StrcTmToString(first, date, time);
        j["date"] = date;
        j["from"] = localText(*s);
        j["to"] = localText(*e);
        out.push_back(j);
        ++s;
        ++e;
      }
      sendJson(res, 200, {{"days", out}});
    });
  }

  void status(httplib::Response& res) {
    // One copy of the figures for the whole reply, rather than a call for each field.
    const ProcessorStats s = processor.stats();
    long long current = 0;
    // The counts are held by status and level; their sum is the number of current alarms.
    for (const auto& c : s.current) current += c.second;
    sendJson(res, 200,
             {{"role", s.active ? "active" : "standby"},
              {"cursor", {{"alarmSeq", s.cursor.alarmSeq}, {"txId", s.cursor.txId}, {"changeSeq", s.cursor.changeSeq}}},
              {"newestStoredSeq", s.newestStored},
              {"lagAlarms", s.lagAlarms},
              {"lagSeconds", s.lagSeconds},
              {"currentAlarms", current},
              {"eventStreams", feed.streams()},
              {"notify", notify != nullptr ? notify->statusJson() : json::array()}});
  }

  void metrics(httplib::Response& res) {
    using prometheus::ClientMetric;
    using prometheus::MetricFamily;
    using prometheus::MetricType;
    const ProcessorStats s = processor.stats();
    std::vector<MetricFamily> families;
    // Adds a family with a single value and no labels. The type decides which member is filled,
    // since the serializer reads the one that belongs to it.
    const auto scalar = [&families](const char* name, const char* help, MetricType type, double v) {
      ClientMetric m;
      if (type == MetricType::Counter) {
        m.counter.value = v;
      } else {
        m.gauge.value = v;
      }
      families.push_back({name, help, type, {m}});
    };
    MetricFamily processed{"fm_alarmd_alarms_processed_total", "Stored alarms applied, by the change they made.",
                           MetricType::Counter, {}};
    // The four kinds are listed even at 0, so that a series exists before its first event and a
    // rate over it starts properly. Operator actions have a family of their own below.
    for (const char* kind : {"raise", "repeat", "clear", "event"}) {
      ClientMetric m;
      m.label.push_back({"kind", kind});
      const auto it = s.processed.find(kind);
      m.counter.value = it == s.processed.end() ? 0.0 : static_cast<double>(it->second);
      processed.metric.push_back(m);
    }
    families.push_back(processed);
    MetricFamily current{"fm_alarmd_current_alarms", "Current alarms by status (1 active, 2 acknowledged, 3 cleared) and level.",
                         MetricType::Gauge, {}};
    // Three statuses by four levels give 12 series on each page, so a gauge falls to 0 when its
    // last alarm goes instead of vanishing.
    for (int status = 1; status <= 3; ++status) {
      for (int level = 1; level <= 4; ++level) {
        ClientMetric m;
        m.label.push_back({"status", std::to_string(status)});
        m.label.push_back({"level", std::to_string(level)});
        const auto it = s.current.find({status, level});
        m.gauge.value = it == s.current.end() ? 0.0 : static_cast<double>(it->second);
        current.metric.push_back(m);
      }
    }
    families.push_back(current);
    scalar("fm_alarmd_lag_seconds", "Seconds the service has been behind the stored alarms; 0 when caught up.",
           MetricType::Gauge, s.lagSeconds);
    scalar("fm_alarmd_lag_alarms", "Stored alarms beyond the last one applied (by AlarmSeq).", MetricType::Gauge,
           static_cast<double>(s.lagAlarms));
    scalar("fm_alarmd_active", "1 while this fm_alarmd is the active one, 0 as the standby.", MetricType::Gauge,
           s.active ? 1.0 : 0.0);
    scalar("fm_alarmd_batches_total", "Batches of stored alarms committed.", MetricType::Counter,
           static_cast<double>(s.batches));
    scalar("fm_alarmd_database_failures_total", "Database failures that made the service read its state again.",
           MetricType::Counter, static_cast<double>(s.failures));
    scalar("fm_alarmd_event_streams", "Event streams open.", MetricType::Gauge, feed.streams());
    MetricFamily acts{"fm_alarmd_actions_total", "Operator actions by kind and result (done, refused, failed).",
                      MetricType::Counter, {}};
    MetricFamily http{"fm_alarmd_http_responses_total", "HTTP responses by status code.", MetricType::Counter, {}};
    {
      // Held only while the two maps are copied; the text is built without it, so requests that
      // end meanwhile are not held up. Unlike the families above, these show only what has
      // occurred.
      std::lock_guard<std::mutex> g(countLock);
      for (const auto& a : actions) {
        ClientMetric m;
        m.label.push_back({"action", a.first.first});
        m.label.push_back({"result", a.first.second});
        m.counter.value = static_cast<double>(a.second);
        acts.metric.push_back(m);
      }
      for (const auto& r : responses) {
        ClientMetric m;
        m.label.push_back({"code", std::to_string(r.first)});
        m.counter.value = static_cast<double>(r.second);
        http.metric.push_back(m);
      }
    }
    families.push_back(acts);
    families.push_back(http);
    scalar("fm_alarmd_notify_backlog_full",
           "1 while the change log drops changes a remote-notify plug-in has not been given (NOTIFY_BACKLOG_MAX).",
           MetricType::Gauge, s.notifyBacklogFull ? 1.0 : 0.0);
    if (notify != nullptr) {
      for (MetricFamily& f : notify->metricFamilies()) families.push_back(std::move(f));
    }
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    res.status = 200;
    // The content type of the Prometheus text format, as a scraper expects it.
    res.set_content(text.str(), "text/plain; version=0.0.4");
  }

  // The event stream: changes after `after`, then each as it is committed.
  void events(const httplib::Request& req, httplib::Response& res) {
    // -1 stands for no position given, and the stream then starts behind the newest change. 0 is a
    // position of its own: everything the log still holds.
    long long after = -1;
    // The header goes before the parameter because a browser's EventSource reconnects with the
    // same URL and adds Last-Event-ID: opened with after=100 and cut at 250, it must go on from
    // 250.
    const std::string resume = req.has_header("Last-Event-ID") ? req.get_header_value("Last-Event-ID")
                                                                : req.has_param("after") ? req.get_param_value("after") : "";
    if (!resume.empty()) {
      if (!fmapp::parseInteger(resume, 0LL, std::numeric_limits<long long>::max(), after, fmapp::Sign::None)) {
        return sendError(res, 400, "after: \"" + resume + "\" is no change number", "after");
      }
    }
    // withDb has already answered when it fails.
    if (after < 0 && !withDb(res, [&](SAConnection& conn) { after = lastChangeSeq(conn, prefix); })) return;
    // The last step that can refuse. The checks come before it so that their replies hold no slot;
    // from here on the release callback below gives the slot back.
    if (!feed.enterStream(settings.maxEventStreams)) {
      return sendError(res, 503, "too many event streams are open (MAX_EVENT_STREAMS)");
    }
    struct Stream {
      long long after;
      bool first = true;
      std::chrono::steady_clock::time_point wrote = std::chrono::steady_clock::now();
    };
    // Shared because the provider runs after this function has returned, once for each piece of
    // the stream; it carries the position from call to call.
    auto stream = std::make_shared<Stream>();
    stream->after = after;
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream](std::size_t, httplib::DataSink& sink) { return streamMore(*stream, sink); },
        [this](bool) { feed.leaveStream(); });
  }

  // Sends one piece of the stream. The server calls it again as long as it returns true; false
  // drops the connection. It runs on a request thread, which the stream occupies until it ends.
  template <class S>
  bool streamMore(S& st, httplib::DataSink& sink) {
    const auto say = [&](const std::string& text) {
      // Each write restarts the idle time, so keep-alives go only to a stream that has been
      // silent.
      st.wrote = std::chrono::steady_clock::now();
      return sink.write(text.data(), text.size());
    };
    if (feed.stopped()) {
      // Ends the chunked reply properly, so the client sees an end and not a broken transfer.
      sink.done();
      return true;
    }
    // Sent before the first read, so the client gets the start of the reply even when no change is
    // due. The value has an EventSource wait 2000 ms before it reconnects.
    if (st.first) {
      st.first = false;
      if (!say("retry: 2000\n\n")) return false;
    }
    // Declared outside the block below so that the connection returns to the pool before anything
    // is written or waited for; idle or slow streams thus hold none.
    std::vector<ChangeRow> rows;
    bool failed = false;
    {
      Ovixfmdb::CFMThreadLimitSingle limit(__FILE__, __LINE__);
      Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
      try {
        // Thrown so that a closed database takes the same path as a failing one.
        if (db->GetDBPool() == nullptr) throw SAException(SA_Err_Connect, 0, "the alarm database is not open");
        SAPooledConnection conn = db->GetDBPool()->getConnection(db->getConnPoolTimeOut());
        rows = readChanges(*conn.connection(), prefix, st.after, kChangesPerRead);
      } catch (const SAException&) {
        failed = true;
      }
    }
    if (failed) {
      feed.waitBeyond(st.after, std::chrono::seconds(1));
      return say(": the alarm database is unavailable\n\n");
    }
    // After 10 the next change is 11; if the oldest kept is 15, then 11 to 14 are lost and the
    // client is told to read afresh, then gets 15 onwards. A stream from 0 asked for what is kept
    // and gets no reset.
    if (!rows.empty() && rows.front().seq > st.after + 1 && st.after > 0) {
      // Change numbers have no gaps: older ones than these were dropped from the log.
      const json reset = {{"reason", "changes after " + std::to_string(st.after) + " are no longer kept: read the alarms again"},
                          {"oldest", rows.front().seq}};
      if (!say("event: reset\ndata: " + dumpJson(reset) + "\n\n")) return false;
    }
    // The id is what a browser sends back as Last-Event-ID. The position moves only after a write
    // succeeded.
    for (const ChangeRow& r : rows) {
      if (!say("id: " + std::to_string(r.seq) + "\nevent: " + r.kind + "\ndata: " + dumpJson(changeJson(r)) + "\n\n")) {
        return false;
      }
      st.after = r.seq;
    }
    // More may be waiting than one read returns, so the next call reads again at once; only an
    // empty read leads to the wait.
    if (!rows.empty()) return true;
    // Beyond what is known already: a change announced but not yet readable is not waited for
    // in a busy loop.
    feed.waitBeyond(std::max(st.after, feed.latest()), std::chrono::seconds(1));
    // The wait above ends after a second at most, so this is tested often enough to keep to the 15
    // seconds.
    if (std::chrono::steady_clock::now() - st.wrote >= kKeepAlive) return say(": keep-alive\n\n");
    // A client that has gone ends the stream here even though nothing was due to be written.
    return sink.is_writable();
  }

  void routes() {
    // The server calls this when it starts to listen and owns the pool from then on. With
    // HTTP_THREADS=16, 16 connections are served and 16 more queued before accepting stops.
    server.new_task_queue = [this] {
      return new BoundedPool(static_cast<std::size_t>(settings.httpThreads), static_cast<std::size_t>(settings.httpThreads));
    };
    server.set_payload_max_length(kMaxBody);
    // These bounds, in seconds, keep a slow or silent client from holding one of the fixed number
    // of request threads for long.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_keep_alive_timeout(5);
    // After 100 requests a connection is closed, which gives its thread to one that waits.
    server.set_keep_alive_max_count(100);
    server.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});
    const auto notPost = [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "POST");
      sendError(res, 405, "actions are POST requests");
    };
    const auto onlyGet = [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Allow", "GET");
      sendError(res, 405, "this resource is read with GET");
    };
    server.Get("/api/v1/alarms", [this](const httplib::Request& q, httplib::Response& r) { list(q, r); });
    server.Get(R"(/api/v1/alarms/(\d+))", [this](const httplib::Request& q, httplib::Response& r) { one(q, r); });
    server.Post(R"(/api/v1/alarms/(\d+)/(ack|unack|clear))",
                [this](const httplib::Request& q, httplib::Response& r) { act(q, r); });
    server.Get(R"(/api/v1/alarms/(\d+)/(ack|unack|clear))", notPost);
    // Without these routes the other methods would be answered with 404, as if the path did not
    // exist. A new read-only path belongs in this list too.
    for (const char* path : {"/api/v1/alarms", R"(/api/v1/alarms/(\d+))", "/api/v1/counts", "/api/v1/events",
                             "/api/v1/status", "/api/v1/session", "/metrics"}) {
      server.Post(path, onlyGet);
      server.Put(path, onlyGet);
      server.Delete(path, onlyGet);
    }
    server.Get("/api/v1/counts", [this](const httplib::Request& q, httplib::Response& r) { counts(q, r); });
    server.Get("/api/v1/events", [this](const httplib::Request& q, httplib::Response& r) { events(q, r); });
    server.Get("/api/v1/status", [this](const httplib::Request&, httplib::Response& r) { status(r); });
    server.Get("/api/v1/session", [this](const httplib::Request& q, httplib::Response& r) { session(q, r); });
    server.Get("/metrics", [this](const httplib::Request&, httplib::Response& r) { metrics(r); });
    mountConsole(server);
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // A handler's own error text stays; only a bare status set by the server itself gets a JSON
      // body here.
      if (!res.body.empty()) return;
      const char* why = res.status == 404   ? "no such resource"
                        : res.status == 413 ? "the request is too large"
                        : res.status == 414 ? "the request URI is too long"
                                            : "the request was refused";
      sendError(res, res.status, why);
    });
    // Reached by what a handler did not catch itself, such as an exception that withDb does not
    // translate.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
      std::string why = "internal error";
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        why += std::string(": ") + e.what();
      } catch (...) {
      }
      logLine(1, "HTTP request failed: " + why);
      sendError(res, 500, why);
    });
    server.set_logger([this](const httplib::Request&, const httplib::Response& res) {
      std::lock_guard<std::mutex> g(countLock);
      ++responses[res.status];
    });
  }
};

// The routes are in place before bind() and start(), so the first request already finds them.
ApiServer::ApiServer(const AlarmdSettings& settings, const std::string& tablePrefix, Processor& processor,
                     ChangeFeed& feed, const NotifyManager* notify)
    : m_impl(new Impl(settings, tablePrefix, processor, feed, notify)) {
  m_impl->routes();
}

// The threads use `m_impl`, so they must have ended before the members go.
ApiServer::~ApiServer() { stop(); }

bool ApiServer::bind(std::string& why) {
  const ListenAddress& a = m_impl->settings.listen;
  m_impl->server.set_address_family(a.ipv6 ? AF_INET6 : AF_INET);
  if (a.port == 0) {
    // The system picks the port, and `m_port` keeps the real one; a failure returns a negative
    // number.
    m_port = m_impl->server.bind_to_any_port(a.host);
    if (m_port > 0) return true;
  } else if (m_impl->server.bind_to_port(a.host, a.port)) {
    m_port = a.port;
    return true;
  }
  why = "ALARMD_LISTEN=" + listenText(a) + ": cannot listen: " + std::strerror(errno);
  return false;
}

// Needs a bind() that returned true. One thread accepts connections, the other keeps the feed up
// to date while this process is the standby.
void ApiServer::start() {
  m_thread = std::thread([this] { m_impl->server.listen_after_bind(); });
  m_poller = std::thread([this] {
    // A standby hears of no commit: it looks at the database's newest change instead.
    while (!m_impl->feed.stopped()) {
      // Asked anew in each round, so a change of role in either direction takes effect without a
      // restart.
      if (!m_impl->processor.active()) {
        Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
        try {
          if (db->GetDBPool() != nullptr) {
            SAPooledConnection conn = db->GetDBPool()->getConnection(db->getConnPoolTimeOut());
            m_impl->feed.publish(lastChangeSeq(*conn.connection(), m_impl->prefix));
          }
        } catch (const SAException&) {
          // Streams say so themselves when they read.
        }
      }
      // No change number is beyond the largest long long, so this is a pause of 250 ms that only
      // stop() cuts short; a plain sleep would delay the shutdown.
      m_impl->feed.waitBeyond(std::numeric_limits<long long>::max(), kPollEvery);
    }
  });
}

void ApiServer::stop() {
  // Must come first: it wakes the waiting streams and the poller and makes them end. The listening
  // thread joins the request threads, so with a stream still running the join below would not
  // return.
  m_impl->feed.stop();
  m_impl->server.stop();
  // joinable() lets stop() be called again, as the destructor does, or without a start().
  if (m_thread.joinable()) m_thread.join();
  if (m_poller.joinable()) m_poller.join();
}

}  // namespace fmalarm
