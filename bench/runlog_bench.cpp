// The run log against plain writers of the same lines: the tools' lines against an spdlog file
// logger, the receiver's per-alarm line against fprintf to a buffered FILE*.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "bench_pairs.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/debugkit.h"

namespace {

std::string& benchRoot() {
  static std::string root = [] {
    char tmpl[] = "/tmp/fmbench.XXXXXX";
    std::string r = mkdtemp(tmpl);
    setenv("OVIX_ROOT", r.c_str(), 1);
    return r;
  }();
  return root;
}

const std::string kLine = "DalvTools::CheckAlmValid, invalid FDN:NE=12,Shelf=1,Slot=4,Port=7";

void runlog_line_ours(benchmark::State& state) {
  benchRoot();
  for (auto _ : state) DalvTools::ToolsRunLog(kLine);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ours=ToolsRunLog;baseline=spdlog file logger;goal=1.3");
}
BENCHMARK(runlog_line_ours)->Name("runlog_line/ours");

void runlog_line_baseline(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>(
      "bench", std::make_shared<spdlog::sinks::basic_file_sink_mt>(benchRoot() + "/baseline.log", true));
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %v");
  for (auto _ : state) logger->info("[L3] [tid {}] {}", 1, kLine);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ours=ToolsRunLog;baseline=spdlog file logger;goal=1.3");
}
BENCHMARK(runlog_line_baseline)->Name("runlog_line/baseline");

#define ALARM_LINE "fm_trapreceiver alarm: device %u type %u alarm %u level %d FDN %s from %s"
const std::string kFdn = "NE=1207/Shelf=1/Slot=4/Port=7";
const std::string kSource = "10.20.30.40";

void runlog_alarm_line_ours(benchmark::State& state) {
  benchRoot();
  exam::CDebugKit kit("", "", "");
  unsigned int id = 0;
  for (auto _ : state) kit.RunLog(3, ALARM_LINE, 1207u, 12u, ++id, 2, kFdn.c_str(), kSource.c_str());
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ours=CDebugKit::RunLog;baseline=fprintf to a FILE*;goal=1.5");
}
BENCHMARK(runlog_alarm_line_ours)->Name("runlog_alarm_line/ours");

// The same bytes through fprintf to a FILE* of the default buffer, with a fixed time stamp text:
// a plain printf-style writer that reads no clock.
void runlog_alarm_line_baseline(benchmark::State& state) {
  std::FILE* file = std::fopen((benchRoot() + "/fprintf.log").c_str(), "ab");
  unsigned int id = 0;
  for (auto _ : state) {
    std::fprintf(file, "%s [L3] [tid %d] " ALARM_LINE "\n", "2026-01-01 00:00:00.000", 4242, 1207u, 12u, ++id, 2,
                 kFdn.c_str(), kSource.c_str());
  }
  std::fclose(file);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ours=CDebugKit::RunLog;baseline=fprintf to a FILE*;goal=1.5");
}
BENCHMARK(runlog_alarm_line_baseline)->Name("runlog_alarm_line/baseline");

}  // namespace

BENCHMARK_MAIN();
