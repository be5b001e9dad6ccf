// Plug-in registry: LoadAlarmDll over 200 plug-ins of 50 rows against dlopen+dlsym of the same
// files, and a dispatch lookup (device type, trap key) against a flat std::map lookup of a
// prebuilt key. Run-log traces are switched off (RUNLOG_LEVEL=1), as on a production server.
#include <ace/DLL.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "trap_load.h"

// Counts every allocation of the process, so the lookup can show it makes none.
namespace {
std::atomic<long> g_allocations{0};
}  // namespace

// Out of line, so the compiler does not pair an inlined malloc with a delete expression.
__attribute__((noinline)) void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

constexpr int kPlugins = 200;
constexpr const char* kTrapDir = "common/trapreceiver/plugins/trapdll/";
const char* const kEntryPoints[] = {"RegisterNEType", "GetDevTrapProcDef", "GetAppMsgProcessDef", "GetPduBufferGroupID"};

// A temporary install root holding 200 copies of the benchmark plug-in.
struct BenchRoot {
  std::string root;
  std::vector<std::string> paths;

  BenchRoot() {
    char pattern[] = "/tmp/fmbench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = std::string(pattern) + "/";
    std::filesystem::create_directories(root + "etc/conf");
    std::filesystem::create_directories(root + kTrapDir);
    std::ofstream(root + "etc/conf/settings.cfg") << "RUNLOG_LEVEL=1\n";
    for (int i = 0; i < kPlugins; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "libbench_%03d.so", i);
      paths.push_back(root + kTrapDir + name);
      // Separate files, so the dynamic loader maps each one anew.
      std::filesystem::copy_file(FM_BENCH_PLUGIN, paths.back());
    }
  }
  void use() const { ::setenv("OVIX_ROOT", root.c_str(), 1); }
  ~BenchRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// The load benchmarks' root, in use from before main (so the run log reads its settings), and
// a second root whose plug-ins stay loaded for the lookups: if they were the same files, every
// later load would only count references to libraries already mapped.
BenchRoot& benchRoot() {
  static BenchRoot r;
  return r;
}
const BenchRoot& g_root = [] () -> const BenchRoot& {
  benchRoot().use();
  return benchRoot();
}();
BenchRoot& lookupRoot() {
  static BenchRoot r;
  return r;
}

void BM_LoadAlarmDll_200x50(benchmark::State& state) {
  for (auto _ : state) {
    TrapLoad t;
    if (t.load(1) != 1) state.SkipWithError("LoadAlarmDll failed");
    benchmark::DoNotOptimize(t.dispatch.size());
    t.unload();
  }
  state.SetItemsProcessed(state.iterations() * kPlugins);
  state.SetLabel("ours=LoadAlarmDll;baseline=dlopen+dlsym;goal=1.5");
}
BENCHMARK(BM_LoadAlarmDll_200x50)->Name("plugin_load_200x50/ours")->Unit(benchmark::kMillisecond);
// Baseline: the loader's own work, the opening and symbol lookups, on the same files.
void BM_DlopenDlsym_200(benchmark::State& state) {
  std::vector<void*> handles;
  handles.reserve(kPlugins);
  for (auto _ : state) {
    for (const std::string& p : g_root.paths) {
      void* h = ::dlopen(p.c_str(), RTLD_LAZY | RTLD_GLOBAL);
      if (h == nullptr) {
        state.SkipWithError("dlopen failed");
        break;
      }
      for (const char* sym : kEntryPoints) benchmark::DoNotOptimize(::dlsym(h, sym));
      handles.push_back(h);
    }
    for (void* h : handles) ::dlclose(h);
    handles.clear();
  }
  state.SetItemsProcessed(state.iterations() * kPlugins);
}
BENCHMARK(BM_DlopenDlsym_200)->Name("plugin_load_200x50/baseline")->Unit(benchmark::kMillisecond);

// Breakdown: ACE_DLL's opening and lookups alone, without registration or run-log lines.
void BM_AceDllOpenSymbol_200(benchmark::State& state) {
  std::vector<ACE_DLL*> dlls;
  dlls.reserve(kPlugins);
  for (auto _ : state) {
    for (const std::string& p : g_root.paths) {
      ACE_DLL* dll = new ACE_DLL(true);
      if (dll->open(p.c_str(), ACE_DEFAULT_SHLIB_MODE, true) != 0) state.SkipWithError("open failed");
      for (const char* sym : kEntryPoints) benchmark::DoNotOptimize(dll->symbol(sym));
      dlls.push_back(dll);
    }
    for (ACE_DLL* d : dlls) delete d;
    dlls.clear();
  }
  state.SetItemsProcessed(state.iterations() * kPlugins);
}
BENCHMARK(BM_AceDllOpenSymbol_200)->Unit(benchmark::kMillisecond);

// The map of one load, kept for the lookups, with a flat map of the same keys as the baseline.
struct LoadedMaps {
  TrapLoad load;
  std::map<std::string, std::list<strDllProcInfo>> flat;
  unsigned int devType = 4294967295u;
  std::string key = "1.3.6.1.4.1.137-6-25";  // a plug-in in the middle of the map, a middle row

  LoadedMaps() {
    lookupRoot().use();
    load.load(1);
    g_root.use();
    for (const auto& inner : load.dispatch) {
      for (const auto& entry : inner.second) flat[std::to_string(inner.first) + "/" + entry.first] = entry.second;
    }
  }
};

LoadedMaps& loadedMaps() {
  static LoadedMaps* m = new LoadedMaps;  // kept loaded to the end of the process
  return *m;
}

void BM_DispatchLookup(benchmark::State& state) {
  LoadedMaps& m = loadedMaps();
  const DevTrapProcMap& dispatch = m.load.dispatch;
  const long before = g_allocations.load();
  for (auto _ : state) {
    const auto typeIt = dispatch.find(m.devType);
    const auto keyIt = typeIt->second.find(m.key);
    benchmark::DoNotOptimize(keyIt->second.front().procFunc);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["keys"] = static_cast<double>(dispatch.at(m.devType).size());
  state.SetLabel("ours=dispatch map lookup;baseline=std::map lookup of a prebuilt key;goal=1.3");
}
BENCHMARK(BM_DispatchLookup)->Name("dispatch_lookup/ours");

void BM_FlatMapLookup(benchmark::State& state) {
  LoadedMaps& m = loadedMaps();
  const std::string prebuilt = std::to_string(m.devType) + "/" + m.key;
  const long before = g_allocations.load();
  for (auto _ : state) {
    const auto it = m.flat.find(prebuilt);
    benchmark::DoNotOptimize(it->second.front().procFunc);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.counters["keys"] = static_cast<double>(m.flat.size());
}
BENCHMARK(BM_FlatMapLookup)->Name("dispatch_lookup/baseline");

}  // namespace

BENCHMARK_MAIN();
