// Prometheus exposition of the receiver's counters: prometheus-cpp's families and text
// serialisation, served by libmicrohttpd from one event-driven thread (epoll) with a bounded
// number of connections and an idle time-out, so that clients that connect and hold their
// sockets (or send half a request) cannot keep a scrape out.
#include "metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>
#include <prometheus/summary.h>
#include <prometheus/text_serializer.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <sstream>

#include "fm_apps/run_log.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "log_limit.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

using prometheus::MetricType;

// The families of the counter table, in the order of their first rows, each with its rows.
struct Family {
  // The family's first row, whose metric name, help text and kind stand for the whole family.
  const CounterRow* first;
  std::vector<const CounterRow*> rows;
};

// Groups the rows of kCounterTable by metric name, once, at the first call. The result holds
// pointers into that table and is not changed afterwards, so the HTTP thread and a caller of
// text() can both read it without a lock.
const std::vector<Family>& families() {
  static const std::vector<Family> all = [] {
    std::vector<Family> out;
    for (std::size_t i = 0; i < kCounterRows; ++i) {
      const CounterRow& row = kCounterTable[i];
      // A row without a metric name is left out of the exposition.
      if (row.metric == nullptr) continue;
      Family* family = nullptr;
      for (Family& f : out) {
        if (std::strcmp(f.first->metric, row.metric) == 0) family = &f;
      }
      // This pointer holds only until the next emplace_back may move the vector's elements, so the
      // family is looked up again for every row.
      if (family == nullptr) family = &out.emplace_back(Family{&row, {}});
      family->rows.push_back(&row);
    }
    return out;
  }();
  return all;
}

// A batch is one transaction: milliseconds when the database is well, up to the pool's
// time-out when it is not.
const prometheus::Histogram::BucketBoundaries kStoreBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                               0.25,  0.5,    1,     2.5,  5,     10,   30};


// A listening TCP socket on `host`:`port`; -1 with `why` (the system's reason).
int listenOn(const std::string& host, int port, std::string& why) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // `host` must have passed parseListenAddress (brackets already removed): what is not IPv4 is
  // taken for IPv6 without checking that conversion again. Both pointers overlay the same storage,
  // so whichever branch runs also sets the ss_family read below.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v4;
  } else {
    inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *v6;
  }
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An IPv6 socket takes IPv6 traffic only, so [::]:9163 does not also claim port 9163 for IPv4.
  if (addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // The reason is taken before close(), which may overwrite errno.
    why = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks the system for the port in use, which differs from the configured one when that was 0 (pick
// a free port). Returns 0 when the socket cannot be queried.
int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

// Each connection takes a descriptor: the soft limit of the process is raised towards the hard
// one, so that a full set of connections leaves room for the journal, the database and the
// plug-ins.
void raiseDescriptorLimit(rlim_t wanted) {
  rlimit r{};
  // The limit is only ever raised: a process that may already open `wanted` descriptors keeps its
  // own value.
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= wanted) return;
  // Without privileges the soft limit cannot pass the hard one: wanted 5120 with a hard limit of
  // 4096 gives 4096. If setrlimit fails the old limit stays, and connectionLimit() works from what
  // is really in force.
  r.rlim_cur = r.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, r.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

// Sizes the connection set from the soft limit as it is now, so raiseDescriptorLimit() has to run
// first. A soft limit of 5120 gives the full 2048 connections, 1024 gives 512, and 20 gives 16,
// because the lower bound wins over the half.
unsigned connectionLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return kMetricsMaxConnections;
  // Half of the descriptors at most, and never fewer than a few scrapers' worth.
  const rlim_t half = r.rlim_cur / 2;
  return static_cast<unsigned>(std::max<rlim_t>(16, std::min<rlim_t>(kMetricsMaxConnections, half)));
}

// Called by libmicrohttpd with its own messages. The rate limit is asked before any formatting, so
// a suppressed message costs little; a long one is cut to 511 characters, and its line ends are
// removed because the run log gets one line per message.
void httpLog(void*, const char* format, va_list ap) {
  if (!logLimit().admit(LogReason::MetricsHttp)) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, ap);
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  runLog().RunLog(3, "fm_trapreceiver: metrics HTTP server: %s", text);
}

bool acceptsGzip(MHD_Connection* connection) {
  const char* accept = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_ENCODING);
  return accept != nullptr && std::strstr(accept, "gzip") != nullptr;
}

// `text` compressed in the gzip format; false when zlib fails (the text is then sent as it is).
bool gzip(const std::string& text, std::string& out) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of its
  // own format, which is what the Content-Encoding "gzip" sent by serve() promises.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  // The output is sized for the worst case up front, so that one deflate() call with Z_FINISH can
  // take all the input and no loop is needed.
  out.resize(deflateBound(&z, static_cast<uLong>(text.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Any other code means the stream was not completed; `out` then holds unusable data and the
  // caller must keep the plain text.
  return rc == Z_STREAM_END;
}

}  // namespace

// Turns one snapshot of the receiver's counters into Prometheus families. The histogram of store
// times is the only measurement it keeps itself. Metrics and its Server share one collector, so
// the histogram survives a listener being stopped and started again.
class Metrics::Collector : public prometheus::Collectable {
public:
  explicit Collector(SnapshotFn snapshot) : m_snapshot(std::move(snapshot)), m_storeSeconds(kStoreBuckets) {}

  void observe(double seconds) { m_storeSeconds.Observe(seconds); }

  std::vector<prometheus::MetricFamily> Collect() const override {
    // One snapshot serves the whole collection, so all counter rows and the plug-in counts come
    // from the same call.
    const MetricsSnapshot s = m_snapshot();
    std::vector<prometheus::MetricFamily> out;
    // The 3 are the families added after the table: build information, plug-in calls and store
    // times.
    out.reserve(families().size() + 3);
    for (const Family& f : families()) {
      // The first row decides the type of the family, so rows that share a metric name must share
      // its kind as well. Every kind except Gauge is shown as a counter.
      const MetricType type = f.first->kind == MetricKind::Gauge ? MetricType::Gauge : MetricType::Counter;
      prometheus::MetricFamily family{f.first->metric, f.first->help, type, {}};
      for (const CounterRow* row : f.rows) {
        prometheus::ClientMetric m;
        if (row->label != nullptr) m.label.push_back({row->label, row->labelValue});
        const double value = static_cast<double>(s.counters[row->id]);
        if (type == MetricType::Counter) {
          m.counter.value = value;
        } else {
          m.gauge.value = value;
        }
        family.metric.push_back(std::move(m));
      }
      out.push_back(std::move(family));
    }
    prometheus::ClientMetric build;
    // The value is a constant 1; the information is in the version label.
    build.label.push_back({"version", FM_VERSION});
    build.gauge.value = 1;
    out.push_back({kMetricsOnly[kBuildInfo].name, kMetricsOnly[kBuildInfo].help, MetricType::Gauge, {build}});
    prometheus::MetricFamily plugins{kMetricsOnly[kPluginDispatch].name, kMetricsOnly[kPluginDispatch].help,
                                     MetricType::Counter, {}};
    for (const auto& [plugin, count] : s.pluginDispatch) {
      prometheus::ClientMetric m;
      m.label.push_back({"plugin", plugin});
      m.counter.value = static_cast<double>(count);
      plugins.metric.push_back(std::move(m));
    }
    out.push_back(std::move(plugins));
    out.push_back({kMetricsOnly[kStoreSeconds].name, kMetricsOnly[kStoreSeconds].help, MetricType::Histogram,
                   {m_storeSeconds.Collect()}});
    return out;
  }

private:
  SnapshotFn m_snapshot;
  prometheus::Histogram m_storeSeconds;
};

// Builds the lookup table count() probes without a lock, which is why no worker may dispatch
// meanwhile. The table holds addresses of the registrations inside `map`: the map must stay alive
// and unmodified until the next rebuild(), or count() no longer finds them.
void DispatchCounts::rebuild(const DevTrapProcMap& map) {
  std::size_t registrations = 0;
  for (const auto& byType : map) {
    for (const auto& byKey : byType.second) registrations += byKey.second.size();
  }
  // Picks the smallest power of two that is at least twice the number of registrations: 5
  // registrations need 10 places and get 16 (bits 4). At least half the entries stay empty, so a
  // probe always meets an empty one and ends.
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < 2 * registrations) ++bits;
  m_table.assign(registrations == 0 ? 0 : std::size_t{1} << bits, Entry{});
  // With a power of two as size, the mask wraps an index round the end of the table.
  m_mask = m_table.empty() ? 0 : m_table.size() - 1;
  // slotOf() keeps the top `bits` bits of the 64-bit product: for 16 entries the shift is 60,
  // giving an index from 0 to 15.
  m_shift = 64 - bits;
  // Only m_slots needs the lock, since snapshot() may walk it from another thread; the table is
  // not read there.
  fmapp::Lock g(m_lock);
  for (const auto& byType : map) {
    for (const auto& byKey : byType.second) {
      for (const strDllProcInfo& reg : byKey.second) {
        // The part after the last '/' names the plug-in, so libraries of the same file name in
        // different directories share one counter.
        const std::size_t slash = reg.dllName.rfind('/');
        const std::string plugin = slash == std::string::npos ? reg.dllName : reg.dllName.substr(slash + 1);
        Slot* slot = nullptr;
        for (Slot& s : m_slots) {
          if (s.plugin == plugin) slot = &s;
        }
        if (slot == nullptr) {
          // A plug-in not seen before starts at zero; one found above goes on from its old count
          // after a reload.
          slot = &m_slots.emplace_back();
          slot->plugin = plugin;
        }
        // Linear probing from the hashed place, in the same steps as count(), which relies on
        // meeting no empty entry before the one it looks for.
        std::size_t i = slotOf(&reg);
        while (m_table[i].reg != nullptr) i = (i + 1) & m_mask;
        m_table[i] = {&reg, &slot->calls};
      }
    }
  }
}

// The lock keeps the list of plug-ins stable but does not stop the workers: calls counted during
// the walk may or may not be included.
LabelledCounts DispatchCounts::snapshot() const {
  fmapp::Lock g(m_lock);
  LabelledCounts out;
  out.reserve(m_slots.size());
  for (const Slot& s : m_slots) out.emplace_back(s.plugin, s.calls.load(std::memory_order_relaxed));
  return out;
}

// The collector exists from the start, so store times are recorded and text() works even when
// nothing listens.
Metrics::Metrics(SnapshotFn snapshot) : m_collector(std::make_shared<Collector>(std::move(snapshot))) {}

void Metrics::observeStoreSeconds(double seconds) { m_collector->observe(seconds); }

// The HTTP side: the families of its own (the "exposer_*" metrics a scraper may already chart),
// then the receiver's, at every GET of /metrics.
class Metrics::Server {
public:
  explicit Server(std::shared_ptr<Collector> collector)
      : m_collector(std::move(collector)),
        m_registry(std::make_shared<prometheus::Registry>()),
        m_bytes(prometheus::BuildCounter()
                    .Name("exposer_transferred_bytes_total")
                    .Help("Transferred bytes to metrics services")
                    .Register(*m_registry)
                    .Add({})),
        m_scrapes(prometheus::BuildCounter()
                      .Name("exposer_scrapes_total")
                      .Help("Number of times metrics were scraped")
                      .Register(*m_registry)
                      .Add({})),
        m_latencies(prometheus::BuildSummary()
                        .Name("exposer_request_latencies")
                        .Help("Latencies of serving scrape requests, in microseconds")
                        .Register(*m_registry)
                        .Add({}, prometheus::Summary::Quantiles{{0.5, 0.05}, {0.9, 0.01}, {0.99, 0.001}})) {}

  // The daemon's thread uses the members, so it has to end before they are destroyed.
  ~Server() { stop(); }

  // Starts the daemon on `fd`, which must already be listening. The descriptor limit is raised
  // first because connectionLimit(), evaluated in the call below, depends on it. The daemon keeps
  // `this` for its callbacks, so the server must stay at its address until stop().
  bool start(int fd, std::string& why) {
    raiseDescriptorLimit(kMetricsMaxConnections * 2 + 1024);
    m_daemon = MHD_start_daemon(MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr, &Server::answer,
                                this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, connectionLimit(),
                                MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(kMetricsIdleSeconds),
                                MHD_OPTION_EXTERNAL_LOGGER, &httpLog, nullptr, MHD_OPTION_END);
    if (m_daemon == nullptr) {
      why = "the HTTP server does not start";
      return false;
    }
    return true;
  }

  // May be called again, or without a successful start: the null pointer marks that there is
  // nothing to stop.
  void stop() {
    if (m_daemon != nullptr) MHD_stop_daemon(m_daemon);  // closes the listening socket too
    m_daemon = nullptr;
  }

private:
  static MHD_Result answer(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                           const char*, std::size_t*, void**) {
    return static_cast<Server*>(self)->serve(connection, url, method);
  }

  // Answers one request on the daemon's thread. Anything but GET on exactly /metrics gets a 404
  // and is left out of the exposer metrics.
  MHD_Result serve(MHD_Connection* connection, const char* url, const char* method) {
    const auto started = std::chrono::steady_clock::now();
    if (std::strcmp(url, "/metrics") != 0 || std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
      static const char kNotFound[] = "Not Found";
      // The text is static, so the response may refer to it without a copy.
      MHD_Response* r = MHD_create_response_from_buffer(sizeof kNotFound - 1, const_cast<char*>(kNotFound),
                                                        MHD_RESPMEM_PERSISTENT);
      MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
      const MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_NOT_FOUND, r);
      // Queueing takes a reference of its own; this drops ours, and the response lives until it
      // has been sent.
      MHD_destroy_response(r);
      return rc;
    }
    // The exposer metrics are read before this request is added to them below, so a scrape shows
    // the state after the previous one.
    std::vector<prometheus::MetricFamily> families = m_registry->Collect();
    std::vector<prometheus::MetricFamily> ours = m_collector->Collect();
    families.insert(families.end(), std::make_move_iterator(ours.begin()), std::make_move_iterator(ours.end()));
    std::ostringstream text;
    prometheus::TextSerializer().Serialize(text, families);
    std::string body = text.str();
    bool compressed = false;
    if (acceptsGzip(connection)) {
      std::string packed;
      if (gzip(body, packed)) {
        body.swap(packed);
        compressed = true;
      }
    }
    // `body` is gone when this function returns, while the sending goes on after that, so the
    // response needs its own copy.
    MHD_Response* r = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (compressed) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_ENCODING, "gzip");
    const MHD_Result rc = MHD_queue_response(connection, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    // Counts the body as sent, after any compression and without the HTTP headers.
    m_bytes.Increment(static_cast<double>(body.size()));
    m_scrapes.Increment();
    // The time covers collecting, serialising, compressing and queueing; the transfer to the
    // client comes later and is not in it.
    m_latencies.Observe(static_cast<double>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count()));
    return rc;
  }

  std::shared_ptr<Collector> m_collector;
  // Must stay declared before the three references below: they are initialised from it and refer
  // to metrics it owns.
  std::shared_ptr<prometheus::Registry> m_registry;
  prometheus::Counter& m_bytes;
  prometheus::Counter& m_scrapes;
  prometheus::Summary& m_latencies;
  MHD_Daemon* m_daemon = nullptr;
};

Metrics::~Metrics() { stopListening(); }

// Replaces the current listener, if there is one. A malformed address is refused before anything
// is touched, so the old listener keeps serving; after that check the old one is stopped, and a
// failure to bind or start leaves nothing listening and port() at 0.
bool Metrics::listen(const std::string& address, std::string& why) {
  std::string host;
  int port = 0;
  if (!parseListenAddress(address, host, port, why)) return false;
  // The old socket has to be closed before the new one is bound, or listening on the same address
  // again would fail.
  stopListening();
  std::string reason;
  const int fd = listenOn(host, port, reason);
  if (fd < 0) {
    why = "METRICS_LISTEN=" + address + ": cannot listen: " + reason;
    return false;
  }
  const int bound = boundPort(fd);
  auto server = std::make_unique<Server>(m_collector);
  if (!server->start(fd, reason)) {
    ::close(fd);
    why = "METRICS_LISTEN=" + address + ": cannot listen: " + reason;
    return false;
  }
  m_server = std::move(server);
  m_port = bound;
  return true;
}

// Destroying the server stops its daemon. The collector stays, so a later listen() goes on with
// the same store times.
void Metrics::stopListening() {
  m_server.reset();
  m_port = 0;
}

// Gives the receiver's own families; the exposer metrics belong to the HTTP server and are added
// in serve().
std::string Metrics::text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, m_collector->Collect());
  return out.str();
}

bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& why) {
  // The last colon separates the port, as an IPv6 address has colons of its own: "[::1]:9163"
  // splits into "[::1]" and "9163".
  const std::size_t colon = text.rfind(':');
  const auto bad = [&](const char* what) {
    why = "METRICS_LISTEN=" + text + ": " + what + " (for example 127.0.0.1:9163 or [::1]:9163)";
    return false;
  };
  if (colon == std::string::npos || colon == 0) return bad("no address:port");
  int value = 0;
  switch (fmapp::parsePort(std::string_view(text).substr(colon + 1), value)) {
    case fmapp::PortText::Ok: break;
    case fmapp::PortText::NotANumber: return bad("the port is no number");
    case fmapp::PortText::OutOfRange: return bad("the port is out of range");
  }
  std::string h = text.substr(0, colon);
  // Receives the converted address only to check it; the size of an IPv6 address is enough for
  // IPv4 too.
  unsigned char buffer[sizeof(in6_addr)];
  if (h.front() == '[') {
    // The shortest text accepted here has one character between the brackets, so "[]" is refused.
    if (h.size() < 3 || h.back() != ']') return bad("unbalanced brackets");
    h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), buffer) != 1) return bad("no IPv6 address in the brackets");
  } else if (inet_pton(AF_INET, h.c_str(), buffer) != 1) {
    // Host names end here too, as does "::1:9163", whose address part has no brackets.
    return bad("no IPv4 address (an IPv6 address goes in brackets)");
  }
  // The results are written only after every check has passed; on failure the caller's host and
  // port are unchanged.
  host = h;
  port = value;
  return true;
}

}  // namespace fmrecv
