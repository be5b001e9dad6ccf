// The tools run log against a plain spdlog file logger writing the same lines.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace

BENCHMARK_MAIN();
