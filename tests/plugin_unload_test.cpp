// Unloading plug-in copies: a set that is let go leaves no mapping behind, even after receive
// threads ran its code; a plug-in that cannot leave the process is named with the reason and
// loaded from one copy per content, never once more per reload.
#include <ace/DLL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/platform/ne_time.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "library_pins.h"
#include "plugin_copies.h"
#include "test_support.h"

namespace {

const std::string kTrapDll = "common/trapreceiver/plugins/trapdll/";

// Mappings of this process whose path contains `part`.
int mappings(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  int n = 0;
  for (std::string line; std::getline(maps, line);) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> linesContaining(const fmtest::LogCapture& log, const std::string& part) {
  std::vector<std::string> out;
  for (const std::string& t : log.texts()) {
    if (t.find(part) != std::string::npos) out.push_back(t);
  }
  return out;
}

void copyFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// Threads that run a function once each and then stay alive until released: a thread_local
// destructor of the code they ran is still due all that time.
class LiveThreads {
public:
  LiveThreads(int n, const std::function<void()>& work) {
    for (int i = 0; i < n; ++i) {
      m_threads.emplace_back([this, work] {
        work();
        std::unique_lock<std::mutex> g(m_lock);
        ++m_ran;
        m_changed.notify_all();
        m_changed.wait(g, [this] { return m_released; });
      });
    }
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [this, n] { return m_ran == n; });
  }
  ~LiveThreads() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_released = true;
    }
    m_changed.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  int m_ran = 0;
  bool m_released = false;
  std::vector<std::thread> m_threads;
};

TEST(UnloadBlockers, ReadFromTheFile) {
  fmtest::TempDir dir;
  const struct {
    const char* name;
    std::string path;
    std::string blockers;
  } kCases[] = {
      {"the sample plug-in", SAMPLE_PLUGIN, ""},
      {"thread_local with a destructor", PIN_THREAD_LOCAL,
       "thread_local objects with destructors (it calls __cxa_thread_atexit): each thread that ran them holds it "
       "until the thread ends"},
      {"inline static data of default visibility", PIN_UNIQUE,
       "1 unique symbol (STB_GNU_UNIQUE: inline or template static data of default visibility; build with "
       "-fvisibility=hidden or -fno-gnu-unique): _ZN10PinCounter5callsE"},
      {"linked -z nodelete", PIN_NODELETE, "it is marked nodelete (linked with -z nodelete)"},
      // nothing in the file: only the check after an unload sees it
      {"opens itself nodelete", PIN_SELF, ""},
      {"no ELF file", dir.write("readme.txt", "not a library\n"), ""},
      {"no file", dir.file("missing.so"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fmrecv::unloadBlockers(c.path), c.blockers);
  }
}

// Installs `from` as the trap plug-in `name` of `root`; its path.
std::string install(const fmtest::InstallRoot& root, const std::string& from, const std::string& name) {
  root.dir().mkdir(kTrapDll);
  const std::string to = root.root() + kTrapDll + name;
  copyFile(from, to);
  return to;
}

std::unique_ptr<fmrecv::PluginSet> load(const fmtest::InstallRoot& root, unsigned n) {
  auto set = std::make_unique<fmrecv::PluginSet>();
  std::string why;
  EXPECT_TRUE(set->load(root.root(), n, nullptr, why)) << why;
  return set;
}

class PluginUnload : public ::testing::Test {
protected:
  void SetUp() override {
    // The sample plug-in converts alarm times: NE zones from memory, no database.
    Ovixfm::KtFMTimeCondMgr::instance()->useZoneTable(std::make_shared<Ovixfm::NEZoneTable>());
  }
  void TearDown() override { Ovixfm::KtFMTimeCondMgr::instance()->reload(); }
};

TEST_F(PluginUnload, SampleLeavesWithItsSetAfterThreadsRanIt) {
  fmtest::InstallRoot root;
  install(root, SAMPLE_PLUGIN, "libfm_sample_trap.so");
  fmtest::LogCapture log;
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto set = load(root, round + 1);
    ASSERT_EQ(set->names.size(), 1u);
    const std::string copy = set->names.front();
    EXPECT_EQ(copy.find(".kept/"), std::string::npos) << copy;
    const auto& regs = set->dispatch.at(12).at(fmplugin::kAnyTrapKey);
    ASSERT_FALSE(regs.empty());
    auto proc = reinterpret_cast<fmrecv::TrapProcFunc>(regs.front().procFunc);
    struct Collect : fmrecv::AlarmSink {
      std::mutex lock;
      int alarms = 0;
      void emit(const fmrecv::StoredAlarm&) override {
        std::lock_guard<std::mutex> g(lock);
        ++alarms;
      }
    } sink;
    {
      // Two threads each make an alarm (their per-thread state in the plug-in is made then)
      // and stay alive while the set goes.
      LiveThreads threads(2, [&] {
        fmrecv::Trap trap;
        trap.version = 2;
        trap.trapOid = "1.3.6.1.4.1.99999.0.1";
        trap.sourceIp = "127.0.0.1";
        fmrecv::Varbind id, fdn, level;
        id.oid = "1.3.6.1.4.1.99999.1.1";
        id.type = fmrecv::Varbind::Integer;
        id.number = 1001;
        fdn.oid = "1.3.6.1.4.1.99999.1.2";
        fdn.type = fmrecv::Varbind::OctetString;
        fdn.text = "NE=7/Board=1";
        level.oid = "1.3.6.1.4.1.99999.1.3";
        level.type = fmrecv::Varbind::Integer;
        level.number = 2;
        trap.varbinds = {id, fdn, level};
        fmrecv::TrapContext ctx;
        ctx.trap = &trap;
        ctx.devId = 7;
        ctx.devType = 12;
        ctx.neFdn = "NE=7";
        ctx.sink = &sink;
        EXPECT_EQ(proc(ctx), fmrecv::kTrapAlarm);
      });
      EXPECT_EQ(sink.alarms, 2);
      EXPECT_TRUE(fmrecv::stillLoaded(copy));
      set.reset();
      EXPECT_FALSE(fmrecv::stillLoaded(copy)) << "unloaded while the threads that ran it live on";
      EXPECT_EQ(mappings("libfm_sample_trap.so"), 0);
    }
  }
  EXPECT_TRUE(linesContaining(log, "cannot be unloaded").empty());
  EXPECT_TRUE(linesContaining(log, "stays mapped").empty());
}

// One kept copy per content, found at load (a cause in the file) or after an unload (none in
// the file); a new build of the plug-in gets a copy of its own.
TEST(PluginUnloadPinned, OneCopyPerContent) {
  const struct {
    const char* name;
    const char* library;
    bool foreseen;       // the cause is in the file: kept from the first load on
    const char* reason;  // in the line that names it
  } kCases[] = {
      {"thread_local", PIN_THREAD_LOCAL, true, "thread_local objects with destructors"},
      {"nodelete", PIN_NODELETE, true, "it is marked nodelete"},
      {"opens itself", PIN_SELF, false, "something in the process still holds it"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    unsigned n = 0;
    const std::string name = std::string("libpin_") + c.name[0] + c.name[1] + ".so";
    const std::string source = install(root, c.library, name);
    fmtest::LogCapture log;
    std::string keptPath;
    int mapped = -1;
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      auto set = load(root, ++n);
      ASSERT_EQ(set->names.size(), 1u);
      const std::string copy = set->names.front();
      const bool kept = copy.find(".kept/") != std::string::npos;
      EXPECT_EQ(kept, c.foreseen || round > 0) << copy;
      if (kept && keptPath.empty()) keptPath = copy;
      if (kept) {
        EXPECT_EQ(copy, keptPath);
      }
      {
        auto touch = reinterpret_cast<int (*)()>(set->plugins.front()->symbol("fixture_touch"));
        ASSERT_NE(touch, nullptr);
        LiveThreads threads(1, [touch] { touch(); });
        set.reset();
      }
      if (mapped < 0) mapped = mappings(name);
      EXPECT_GT(mapped, 0);
      EXPECT_EQ(mappings(name), mapped) << "one more copy mapped";
    }
    const auto lines = linesContaining(log, "fm_trapreceiver: plug-in " + source + " cannot be unloaded: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("it is loaded from one copy per content (" + keptPath + "), not once more per reload"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(linesContaining(log, "stays mapped after its unload").size(), c.foreseen ? 0u : 1u);

    // Another build under the same name: another content, another copy.
    copyFile(SAMPLE_PLUGIN, source);
    auto other = load(root, ++n);
    EXPECT_NE(other->names.front(), keptPath);
    EXPECT_EQ(other->names.front().find(".kept/"), std::string::npos);
  }
}

}  // namespace
