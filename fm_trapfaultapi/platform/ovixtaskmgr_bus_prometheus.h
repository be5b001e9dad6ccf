// The bus counters of the process (ovix_bus::busMetrics) as a prometheus-cpp Collectable, for a
// program that serves /metrics with prometheus-cpp (it links prometheus-cpp::core):
//
//   auto bus = std::make_shared<ovix_bus::BusCollectable>();
//   exposer.RegisterCollectable(bus);   // keep `bus` alive as long as the exposer
//
// A scrape reads the counters as they are; it never waits for the bus.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstring>
#include <vector>

#include "fm_trapfaultapi/platform/ovixtaskmgr_bus.h"

namespace ovix_bus {

class BusCollectable : public prometheus::Collectable {
public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    std::vector<prometheus::MetricFamily> out;
    for (const BusMetric& m : busMetrics()) {
      if (out.empty() || out.back().name != m.name) {
        out.push_back({m.name, m.help, m.counter ? prometheus::MetricType::Counter : prometheus::MetricType::Gauge, {}});
      }
      prometheus::ClientMetric series;
      if (m.reason != nullptr) series.label.push_back({"reason", m.reason});
      (m.counter ? series.counter.value : series.gauge.value) = static_cast<double>(m.value);
      out.back().metric.push_back(std::move(series));
    }
    return out;
  }
};

}  // namespace ovix_bus
