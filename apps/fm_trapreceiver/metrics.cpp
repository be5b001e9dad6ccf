// Prometheus exposition of the receiver's counters through prometheus-cpp's Exposer.
#include "metrics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <sstream>

namespace fmrecv {

__thread unsigned t_spreadCell = kUnsetCell;

unsigned SpreadCounter::pickCell() {
  static std::atomic<unsigned> owned{0}, shared{0};
  unsigned n = owned.load(std::memory_order_relaxed);
  while (n < kOwnedCells && !owned.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) {
  }
  if (n < kOwnedCells) return n;
  return kOwnedCells + shared.fetch_add(1, std::memory_order_relaxed) % kSharedCells;
}


namespace {

using prometheus::MetricType;

struct Scalar {
  const char* name;
  const char* help;
  MetricType type;  // Counter or Gauge
  std::uint64_t MetricsSnapshot::*field;
};

const Scalar kScalars[] = {
    {"fm_trapreceiver_traps_received_total", "Datagrams received on the trap ports.", MetricType::Counter,
     &MetricsSnapshot::trapsReceived},
    {"fm_trapreceiver_traps_dispatched_total", "Traps handed to at least one plug-in.", MetricType::Counter,
     &MetricsSnapshot::trapsDispatched},
    {"fm_trapreceiver_traps_unmatched_total", "Traps no plug-in registration takes.", MetricType::Counter,
     &MetricsSnapshot::trapsUnmatched},
    {"fm_trapreceiver_traps_malformed_total", "Datagrams that are no SNMP trap.", MetricType::Counter,
     &MetricsSnapshot::trapsMalformed},
    {"fm_trapreceiver_traps_invalid_total", "Traps a plug-in found invalid.", MetricType::Counter,
     &MetricsSnapshot::trapsInvalid},
    {"fm_trapreceiver_alarms_stored_total", "Alarms written to the alarm database.", MetricType::Counter,
     &MetricsSnapshot::alarmsStored},
    {"fm_trapreceiver_journal_waiting", "Alarms handed over and not yet written to the alarm database.",
     MetricType::Gauge, &MetricsSnapshot::journalWaiting},
    {"fm_trapreceiver_reloads_total", "Reloads of the configuration and the plug-ins.", MetricType::Counter,
     &MetricsSnapshot::reloads},
};

struct Labelled {
  const char* name;
  const char* help;
  const char* label;
  LabelledCounts MetricsSnapshot::*field;
};

const Labelled kLabelled[] = {
    {"fm_trapreceiver_traps_dropped_total", "Traps dropped before dispatch, by reason.", "reason",
     &MetricsSnapshot::trapsDropped},
    {"fm_trapreceiver_alarms_dropped_total", "Alarms made by plug-ins and not stored, by reason.", "reason",
     &MetricsSnapshot::alarmsDropped},
    {"fm_trapreceiver_plugin_dispatch_total", "Calls of a trap plug-in's processing functions.", "plugin",
     &MetricsSnapshot::pluginDispatch},
};

constexpr const char* kStoreSeconds = "fm_trapreceiver_store_seconds";

// A batch is one transaction: milliseconds when the database is well, up to the pool's
// time-out when it is not.
const prometheus::Histogram::BucketBoundaries kStoreBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                               0.25,  0.5,    1,     2.5,  5,     10,   30};

std::string probeBind(const std::string& host, int port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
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
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string result;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) result = std::strerror(errno);
  ::close(fd);
  return result;
}

}  // namespace

class Metrics::Collector : public prometheus::Collectable {
public:
  explicit Collector(SnapshotFn snapshot) : m_snapshot(std::move(snapshot)), m_storeSeconds(kStoreBuckets) {}

  void observe(double seconds) { m_storeSeconds.Observe(seconds); }

  std::vector<prometheus::MetricFamily> Collect() const override {
    const MetricsSnapshot s = m_snapshot();
    std::vector<prometheus::MetricFamily> out;
    out.reserve(std::size(kScalars) + std::size(kLabelled) + 1);
    for (const Scalar& c : kScalars) {
      prometheus::ClientMetric m;
      const double value = static_cast<double>(s.*c.field);
      if (c.type == MetricType::Counter) {
        m.counter.value = value;
      } else {
        m.gauge.value = value;
      }
      out.push_back({c.name, c.help, c.type, {m}});
    }
    for (const Labelled& l : kLabelled) {
      prometheus::MetricFamily family{l.name, l.help, MetricType::Counter, {}};
      for (const auto& [value, count] : s.*l.field) {
        prometheus::ClientMetric m;
        m.label.push_back({l.label, value});
        m.counter.value = static_cast<double>(count);
        family.metric.push_back(std::move(m));
      }
      out.push_back(std::move(family));
    }
    out.push_back({kStoreSeconds, "Seconds one batch of alarms took to write to the alarm database.",
                   MetricType::Histogram, {m_storeSeconds.Collect()}});
    return out;
  }

private:
  SnapshotFn m_snapshot;
  prometheus::Histogram m_storeSeconds;
};

void DispatchCounts::rebuild(const DevTrapProcMap& map) {
  std::size_t registrations = 0;
  for (const auto& byType : map) {
    for (const auto& byKey : byType.second) registrations += byKey.second.size();
  }
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < 2 * registrations) ++bits;
  m_table.assign(registrations == 0 ? 0 : std::size_t{1} << bits, Entry{});
  m_mask = m_table.empty() ? 0 : m_table.size() - 1;
  m_shift = 64 - bits;
  std::lock_guard<std::mutex> g(m_lock);
  for (const auto& byType : map) {
    for (const auto& byKey : byType.second) {
      for (const strDllProcInfo& reg : byKey.second) {
        const std::size_t slash = reg.dllName.rfind('/');
        const std::string plugin = slash == std::string::npos ? reg.dllName : reg.dllName.substr(slash + 1);
        Slot* slot = nullptr;
        for (Slot& s : m_slots) {
          if (s.plugin == plugin) slot = &s;
        }
        if (slot == nullptr) {
          slot = &m_slots.emplace_back();
          slot->plugin = plugin;
        }
        std::size_t i = slotOf(&reg);
        while (m_table[i].reg != nullptr) i = (i + 1) & m_mask;
        m_table[i] = {&reg, &slot->calls};
      }
    }
  }
}

LabelledCounts DispatchCounts::snapshot() const {
  std::lock_guard<std::mutex> g(m_lock);
  LabelledCounts out;
  out.reserve(m_slots.size());
  for (const Slot& s : m_slots) out.emplace_back(s.plugin, s.calls.load(std::memory_order_relaxed));
  return out;
}

Metrics::Metrics(SnapshotFn snapshot) : m_collector(std::make_shared<Collector>(std::move(snapshot))) {}

Metrics::~Metrics() { stopListening(); }

void Metrics::observeStoreSeconds(double seconds) { m_collector->observe(seconds); }

bool Metrics::listen(const std::string& address, std::string& why) {
  std::string host;
  int port = 0;
  if (!parseListenAddress(address, host, port, why)) return false;
  stopListening();
  try {
    m_exposer = std::make_unique<prometheus::Exposer>(address, 2);
  } catch (const std::exception& e) {
    const std::string reason = probeBind(host, port);
    why = "METRICS_LISTEN=" + address + ": cannot listen: " + (reason.empty() ? e.what() : reason);
    return false;
  }
  m_exposer->RegisterCollectable(m_collector);
  const std::vector<int> ports = m_exposer->GetListeningPorts();
  m_port = ports.empty() ? port : ports.front();
  return true;
}

void Metrics::stopListening() {
  m_exposer.reset();
  m_port = 0;
}

std::string Metrics::text() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, m_collector->Collect());
  return out.str();
}

bool parseListenAddress(const std::string& text, std::string& host, int& port, std::string& why) {
  const std::size_t colon = text.rfind(':');
  const auto bad = [&](const char* what) {
    why = "METRICS_LISTEN=" + text + ": " + what + " (for example 127.0.0.1:9163 or [::1]:9163)";
    return false;
  };
  if (colon == std::string::npos || colon == 0) return bad("no address:port");
  const std::string portText = text.substr(colon + 1);
  if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos) {
    return bad("the port is no number");
  }
  const long value = std::strtol(portText.c_str(), nullptr, 10);
  if (value > 65535) return bad("the port is out of range");
  std::string h = text.substr(0, colon);
  unsigned char buffer[sizeof(in6_addr)];
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return bad("unbalanced brackets");
    h = h.substr(1, h.size() - 2);
    if (inet_pton(AF_INET6, h.c_str(), buffer) != 1) return bad("no IPv6 address in the brackets");
  } else if (inet_pton(AF_INET, h.c_str(), buffer) != 1) {
    return bad("no IPv4 address (an IPv6 address goes in brackets)");
  }
  host = h;
  port = static_cast<int>(value);
  return true;
}

}  // namespace fmrecv
