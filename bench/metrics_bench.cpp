// The per-plug-in dispatch count on the per-trap path: the receiver's dispatch (device-type and
// trap-key lookups, then every registration called) with DispatchCounts::count() per call
// against the same dispatch without it.
#include <benchmark/benchmark.h>

#include <string>

#include "fm_trapfaultapi/dalv_tools.h"
#include "metrics.h"

namespace {

constexpr unsigned int kAnyType = 0xFFFFFFFFu;

int g_sink = 0;
__attribute__((noinline)) int processTrap(int& value) { return value += 1; }

// 40 device types, 25 trap keys each; the looked-up type has two plug-ins registered.
DevTrapProcMap dispatchMap() {
  DevTrapProcMap map;
  for (unsigned int t = 0; t < 40; ++t) {
    for (int k = 0; k < 25; ++k) {
      strDllProcInfo reg;
      reg.procFunc = reinterpret_cast<void*>(&processTrap);
      reg.dllName = "/opt/root/common/trapreceiver/plugins/trapdll/libvendor_" + std::to_string(t % 7) + ".so";
      map[k == 0 ? t : kAnyType]["1.3.6.1.4.1.99999.0." + std::to_string(t * 25 + k) + "-_-_"].push_back(reg);
    }
  }
  strDllProcInfo second = map[12]["1.3.6.1.4.1.99999.0.300-_-_"].front();
  second.dllName = "/opt/root/common/trapreceiver/plugins/trapdll/libsecond.so";
  map[12]["1.3.6.1.4.1.99999.0.300-_-_"].push_back(second);
  return map;
}

template <bool kCount>
void dispatch(benchmark::State& state) {
  const DevTrapProcMap map = dispatchMap();
  fmrecv::DispatchCounts counts;
  counts.rebuild(map);
  const std::string key = "1.3.6.1.4.1.99999.0.612-_-_";
  for (auto _ : state) {
    benchmark::ClobberMemory();  // each side does its lookups every time, none hoisted
    const auto t = map.find(12);
    const auto k = t->second.find("1.3.6.1.4.1.99999.0.300-_-_");
    const auto any = map.find(kAnyType)->second.find(key);
    for (const auto* regs : {&k->second, &any->second}) {
      for (const strDllProcInfo& reg : *regs) {
        if (kCount) counts.count(reg);
        processTrap(g_sink);
      }
    }
  }
  benchmark::DoNotOptimize(g_sink);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("ours=dispatch with per-plug-in counts;baseline=the same dispatch uncounted;goal=1.15");
}

void BM_DispatchCounted(benchmark::State& state) { dispatch<true>(state); }
void BM_DispatchUncounted(benchmark::State& state) { dispatch<false>(state); }

}  // namespace

BENCHMARK(BM_DispatchCounted)->Name("plugin_dispatch_count/ours");
BENCHMARK(BM_DispatchUncounted)->Name("plugin_dispatch_count/baseline");

BENCHMARK_MAIN();
