// The plug-in registry: directory listing, trap and MML loading, reload, remote-notify plug-ins.
// Each test lays out its own install root with copies of the fixture plug-ins.
#include <ace/DLL.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include "fixture_tables.h"
#include "trap_load.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/snmp.h"
#include "test_support.h"

namespace {

using AppMsgMap = TrapLoad::AppMsgMap;
using NotifyMap = std::map<std::string, std::list<strRemoteNotifyDllProcInfo>>;
using RowFunc = int (*)();

// The directories are joined to the root by plain concatenation, so each needs its closing "/" and
// none starts with one.
constexpr const char* kTrapDir = "common/trapreceiver/plugins/trapdll/";
constexpr const char* kMmlDir = "common/trapreceiver/plugins/mmldll/";
constexpr const char* kNotifyDir = "common/alarm/plugins/fm/remotenotifydll/";
// This is -1 converted to a 32-bit unsigned number. The registration log prints the same type as
// -1, so the map key and the log text differ for these rows.
constexpr unsigned int kNoDevType = 4294967295u;

// Copies a built fixture into `dir` of the root as `fileName`; returns the path the loaders use.
std::string install(const fmtest::InstallRoot& root, const std::string& dir, const std::string& fileName,
                    const char* built) {
  // The returned text has to match the loader's spelling byte for byte, because tests compare it
  // with log lines, registered names and map keys.
  const std::string path = root.root() + dir + fileName;
  std::filesystem::copy_file(built, path, std::filesystem::copy_options::overwrite_existing);
  return path;
}

// The text ACE_DLL reports for a file that is not a library: the loader's own error for it.
std::string dlopenError(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_GLOBAL);
  EXPECT_EQ(handle, nullptr);
  // dlerror returns the latest error and clears it, so it is read directly after the failed
  // dlopen, before another call can replace it.
  const char* error = ::dlerror();
  return error != nullptr ? error : "";
}

// The registered pointer has a general function type. The fixture functions take no arguments and
// return an int, so it is cast to that type before the call.
int callRow(const strDllProcInfo& info) { return reinterpret_cast<RowFunc>(info.procFunc)(); }
int callRow(const strRemoteNotifyDllProcInfo& info) { return reinterpret_cast<RowFunc>(info.procFunc)(); }

std::vector<std::string> toVector(const std::list<std::string>& l) { return {l.begin(), l.end()}; }

// Expected logs are built from fixed lines and lines that depend on the load order; this joins
// such parts in the order given.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Like TrapLoad: the map is cleared before the objects are destroyed.
struct NotifyLoad {
  // The loader appends objects here, and this struct owns them, including those whose library
  // failed to open.
  std::list<ACE_DLL*> plugins;
  NotifyMap notifyMap;

  int load() { return DalvTools::LoadRemoteNotifyDll(plugins, notifyMap); }
  ~NotifyLoad() {
    // The entries point to functions inside the loaded libraries, so they are dropped while those
    // libraries are still open.
    notifyMap.clear();
    for (ACE_DLL* p : plugins) delete p;
  }
};

// Names of a directory in the order the system lists them, "." and ".." included.
std::vector<std::string> directoryOrder(const std::string& dir) {
  // This reads the directory through the system calls directly, so the expected order does not
  // depend on the code under test. A directory that cannot be opened gives an empty list.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// ---- GetDllList ----

TEST(GetDllList, AppendsLibraryNamesInDirectoryOrderAndLogsTheRest) {
  fmtest::TempDir tmp;
  // The names separate a substring test from a suffix test: "libc.so.6" and "x.dll.bak" do not end
  // in the extension, and "notes.sofa" merely contains ".so", yet all three count as libraries.
  for (const char* f : {"a.dll", "b.txt", "libc.so.6", "x.dll.bak", "notes.sofa", "plain"}) tmp.write(f, "");
  // The directory text is used as given: without a trailing "/" the names run straight on.
  const struct {
    const char* name;
    std::string directory;
  } kCases[] = {
      {"with trailing separator", tmp.path() + "/"},
      {"without separator", tmp.path()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The list starts with one entry to prove that the call appends and does not clear what the
    // caller already has.
    std::list<std::string> names{"kept"};
    std::vector<std::string> expectedNames{"kept"};
    std::vector<std::string> expectedLog;
    // The expected names and log lines come from the same listing order the system gives the
    // loader, so the test needs no sorting.
    for (const std::string& entry : directoryOrder(tmp.path())) {
      const std::string full = c.directory + entry;
      if (entry.find(".so") != std::string::npos || entry.find(".dll") != std::string::npos) {
        expectedNames.push_back(full);
        expectedLog.push_back("GetDllList,name[" + full + "]");
      } else {
        expectedLog.push_back("GetDllList,file isn't dll or so. Not load, name[" + full + "]");
      }
    }
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::GetDllList(c.directory, names), 1);
    EXPECT_EQ(toVector(names), expectedNames);
    EXPECT_EQ(log.texts(3), expectedLog);
    // The level 3 lines were compared above; an equal total shows that nothing was logged at
    // another level.
    EXPECT_EQ(log.texts().size(), expectedLog.size());
    // a.dll, libc.so.6, x.dll.bak, notes.sofa pass the substring test; b.txt and plain do not.
    EXPECT_EQ(expectedNames.size(), 5u);
  }
}

TEST(GetDllList, EmptyAndMissingDirectories) {
  fmtest::TempDir tmp;
  const std::string empty = tmp.mkdir("empty") + "/";
  const std::string missing = tmp.file("missing") + "/";
  const struct {
    const char* name;
    std::string directory;
    int result;
    // The missing directory reports one line at level 1 and none at level 3, while the empty one
    // does the reverse.
    std::vector<std::string> level1;
    std::size_t level3Lines;
  } kCases[] = {
      // "." and ".." are skipped with the not-a-library line.
      {"empty directory", empty, 1, {}, 2},
      {"missing directory", missing, 0, {"Open directory fail: " + missing}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::list<std::string> names{"kept"};
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::GetDllList(c.directory, names), c.result);
    // Neither case may change the list: an empty directory succeeds without adding a name, and a
    // missing one fails without clearing it.
    EXPECT_EQ(toVector(names), std::vector<std::string>{"kept"});
    EXPECT_EQ(log.texts(1), c.level1);
    EXPECT_EQ(log.texts(3).size(), c.level3Lines);
  }
}

// ---- LoadAlarmDll and buildDevTrapProcMap ----

TEST(LoadAlarmDll, RegistersEveryRowUnderItsDeviceTypeAndTrimmedKey) {
  fmtest::InstallRoot root;
  const std::string path = install(root, kTrapDir, "libtrapmain.so", FM_FIXTURE_TRAP_MAIN);
  TrapLoad t;
  fmtest::LogCapture log;
  ASSERT_EQ(t.load(1), 1);

  // Each row logs its type and key, then the outcome. A new type needs one line, as for 12. A
  // known type with a new key needs two: B-_-_ comes after B-C-A under -1, so the outer insert
  // fails and the inner one succeeds.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             path,
                             path + " symbol RegisterNEType ok!",
                             " registe :12.._-_-_",
                             "Insert first map success.",
                             " registe :-1..B-C-A",
                             "Insert first map success.",
                             " registe :-1..B-_-_",
                             "Insert first map fail. Into first map.",
                             "Insert second map seccess.",
                             " registe :-1.._-_-_",
                             "Insert first map fail. Into first map.",
                             "Insert second map seccess.",
                             " registe :7.._-_-_",
                             "Insert first map success.",
                             " registe :0.._-_-_",
                             "Insert first map success.",
                             path + "iterface GetAppMsgProcessDef is OK!",
                             path + " symbol GetPduBufferGroupID ok!",
                         }));
  for (const auto& call : log.calls()) EXPECT_EQ(call.level, 3);

  // Each fixture row's function returns its row number.
  const struct {
    // The types are the parsed numbers. The device texts behind them are checked further down:
    // "12" gives 12, an empty text gives the no-type value, and "7x" gives 7.
    unsigned int devType;
    const char* key;
    int row;
  } kRows[] = {
      {12, "_-_-_", 0}, {kNoDevType, "B-C-A", 1}, {kNoDevType, "B-_-_", 2},
      {kNoDevType, "_-_-_", 3}, {7, "_-_-_", 4}, {0, "_-_-_", 5},
  };
  // Counting the keys rules out extra registrations, which looking up the six expected rows would
  // not notice.
  std::size_t keys = 0;
  for (const auto& inner : t.dispatch) keys += inner.second.size();
  EXPECT_EQ(t.dispatch.size(), 4u);
  EXPECT_EQ(keys, std::size(kRows));
  for (const auto& r : kRows) {
    SCOPED_TRACE(std::to_string(r.devType) + " " + r.key);
    const auto& regs = t.dispatch.at(r.devType).at(r.key);
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs.front().dllName, path);
    EXPECT_EQ(callRow(regs.front()), r.row);
  }

  // The plug-in's own texts were trimmed in place.
  ASSERT_EQ(t.plugins.size(), 1u);
  // The plug-in hands out the table that the loader walked, so changes the loader made to the
  // texts are visible through this pointer.
  auto getTable = reinterpret_cast<DevTrapProcRow* (*)()>(t.plugins.front()->symbol("GetDevTrapProcDef"));
  ASSERT_NE(getTable, nullptr);
  const DevTrapProcRow* table = getTable();
  EXPECT_STREQ(table[0].devTypeText, "12");
  EXPECT_STREQ(table[0].text1, "A");
  // This row holds A, B and C in its three texts and was registered as B-C-A, so the key puts the
  // second text first and the first text last. Empty texts appear as "_".
  EXPECT_STREQ(table[1].text1, "A");
  EXPECT_STREQ(table[1].text2, "B");
  EXPECT_STREQ(table[1].text3, "C");
  EXPECT_STREQ(table[2].text2, "B");
  EXPECT_STREQ(table[3].devTypeText, "");
  EXPECT_STREQ(table[3].text1, "");
  // Trimming removes blanks and nothing else, so the trailing letter stays in the text although
  // the row was registered under the number 7.
  EXPECT_STREQ(table[4].devTypeText, "7x");

  // The handler counts RegisterNEType calls (once) and the buffer-group function is the plug-in's.
  EXPECT_EQ(toVector(t.names), std::vector<std::string>{path});
  ASSERT_EQ(t.appMsg.size(), 1u);
  // The map can hold a null for a plug-in that lacks this function, so the pointer is checked
  // before the call.
  ASSERT_NE(t.appMsg.at(path), nullptr);
  AppToDllMsg msg;
  msg.msgType = 7;
  EXPECT_EQ(t.appMsg.at(path)(msg), 107);
  ASSERT_EQ(t.bufferGroup.size(), 1u);
  Pdu pdu;
  pdu.add_vb({"1.3.6.1.2.1.1.3.0", "100"});
  pdu.add_vb({"1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.9"});
  // The group number comes back through this reference, while the return value of 0 reports
  // success. Starting at 0 shows that the plug-in really wrote 22.
  int group = 0;
  EXPECT_EQ(t.bufferGroup.at(path)(group, "ab", pdu, SnmpTarget("10.0.0.1", 162, "public")), 0);
  EXPECT_EQ(group, 22);
}

TEST(LoadAlarmDll, SameTypeAndKeyFromTwoPluginsKeepsLoadOrderAndOwnCode) {
  fmtest::InstallRoot root;
  const std::string a = install(root, kTrapDir, "libdupa.so", FM_FIXTURE_TRAP_DUP_A);
  const std::string b = install(root, kTrapDir, "libdupb.so", FM_FIXTURE_TRAP_DUP_B);
  TrapLoad t;
  fmtest::LogCapture log;
  // The line about a missing RegisterNEType goes to standard output as well as to the log, so both
  // are captured and compared.
  testing::internal::CaptureStdout();
  ASSERT_EQ(t.load(1), 1);
  const std::string out = testing::internal::GetCapturedStdout();

  // The system decides which plug-in is listed first, so the test takes the order from the
  // loader's own name list and derives its expectations from that.
  const std::vector<std::string> order = toVector(t.names);
  ASSERT_EQ(order.size(), 2u);
  ASSERT_EQ((std::set<std::string>{order[0], order[1]}), (std::set<std::string>{a, b}));
  // The first plug-in finds type 20 new and logs a single success. The second finds both the type
  // and the key taken, so both inserts fail and its row joins the existing list.
  const auto linesOf = [](const std::string& p, bool first) {
    return concat({{p + " haven't implement iterface RegisterNEType", " registe :20.._-_-_"},
                   first ? std::vector<std::string>{"Insert first map success."}
                         : std::vector<std::string>{"Insert first map fail. Into first map.", "Insert second map fail. Into it."},
                   {p + " haven't implement iterface GetAppMsgProcessDef", p + " haven't implement iterface GetPduBufferGroupID"}});
  };
  // Both paths come before the lines about symbols, because the loader lists the whole directory
  // before it looks into a library.
  EXPECT_EQ(log.texts(), concat({{order[0], order[1]}, linesOf(order[0], true), linesOf(order[1], false)}));
  EXPECT_EQ(out, order[0] + " haven't implement iterface RegisterNEType\n" + order[1] +
                     " haven't implement iterface RegisterNEType\n");

  // Both builds define fixtureCode(); hidden visibility keeps each plug-in on its own.
  const auto& regs = t.dispatch.at(20).at("_-_-_");
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs.front().dllName, order[0]);
  EXPECT_EQ(regs.back().dllName, order[1]);
  // The fixtures return 1 and 2, so the expected number depends on which of them was listed first.
  EXPECT_EQ(callRow(regs.front()), order[0] == a ? 1 : 2);
  EXPECT_EQ(callRow(regs.back()), order[1] == a ? 1 : 2);
  // The two maps treat a missing function differently: here the plug-in gets an entry with a null
  // pointer, while the buffer-group map gets no entry at all.
  EXPECT_EQ(t.appMsg, (AppMsgMap{{a, nullptr}, {b, nullptr}}));
  EXPECT_TRUE(t.bufferGroup.empty());
}

TEST(LoadAlarmDll, TrapDirectoryWithoutRowsGivesZero) {
  fmtest::InstallRoot root;
  const struct {
    const char* name;
    std::vector<std::pair<std::string, const char*>> files;  // file name, built fixture (null: a directory)
  } kCases[] = {
      {"nothing opens: a text file and a subdirectory", {{"readme.txt", FM_FIXTURE_README}, {"sub.so", nullptr}}},
      {"a library without symbols and a table ending at its first row",
       {{"libnosym.so", FM_FIXTURE_NO_SYMBOLS}, {"libempty.so", FM_FIXTURE_TRAP_EMPTY_TABLE}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both cases share one install root, so the directory is rebuilt to keep files of the first
    // case out of the second.
    std::filesystem::remove_all(root.root() + kTrapDir);
    std::filesystem::create_directories(root.root() + kTrapDir);
    // The lines are kept per path because the loader's order is known only after it has run.
    std::map<std::string, std::vector<std::string>> expectedOf;  // path -> lines of its open phase
    for (const auto& f : c.files) {
      const std::string p = root.root() + kTrapDir + f.first;
      if (f.second == nullptr) {
        // A directory named like a library still reaches the open step and fails there, so the
        // loader has to cope with entries that are not files.
        std::filesystem::create_directory(p);
        // ACE goes on to try other spellings of a name; the first error is the system's own.
        expectedOf[p] = {"Load Dll file fail:" + p, "Dll Error[" + p + "]:" + dlopenError(p)};
        continue;
      }
      install(root, kTrapDir, f.first, f.second);
      if (f.first == "readme.txt") {
        expectedOf[p] = {"Load Dll file fail:" + p, "Dll Error[" + p + "]:" + dlopenError(p)};
      } else if (f.first == "libnosym.so") {
        expectedOf[p] = {p + " haven't implement iterface RegisterNEType", p + " haven't implement iterface GetAppMsgProcessDef",
                         p + " haven't implement iterface GetPduBufferGroupID"};
      } else {
        // RegisterNEType is found in this library, but its table ends at once, so no registration
        // line follows and the load still counts as having no rows.
        expectedOf[p] = {p + " symbol RegisterNEType ok!", p + " haven't implement iterface GetAppMsgProcessDef",
                         p + " haven't implement iterface GetPduBufferGroupID"};
      }
    }
    TrapLoad t;
    fmtest::LogCapture log;
    testing::internal::CaptureStdout();
    EXPECT_EQ(t.load(1), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(t.dispatch.empty());
    // The text file and the subdirectory leave objects in the list too, which keeps it the same
    // length as the name list and makes the caller responsible for deleting them.
    EXPECT_EQ(t.plugins.size(), c.files.size());  // failed objects stay with the caller
    ASSERT_EQ(t.names.size(), c.files.size());

    // The expected log has three parts: the paths in scan order, the lines of each plug-in in that
    // order, and the final message that no row was found.
    std::vector<std::string> expected = toVector(t.names);
    for (const std::string& p : t.names) expected = concat({expected, expectedOf.at(p)});
    expected.push_back("Can not find default trap dll or mml dll!\n");
    std::vector<std::string> texts = log.texts();
    // The subdirectory's error text goes on with ACE's further attempts: compare its start only.
    for (std::size_t i = 0; i < texts.size() && i < expected.size(); ++i) {
      // Only a longer text for the subdirectory is treated specially. Its start is checked, then
      // the expected text replaces it, so the full comparison below still covers the other lines
      // and their order.
      if (texts[i].size() > expected[i].size() && expected[i].find("/sub.so]:") != std::string::npos) {
        EXPECT_EQ(texts[i].compare(0, expected[i].size(), expected[i]), 0) << texts[i];
        texts[i] = expected[i];
      }
    }
    EXPECT_EQ(texts, expected);
    EXPECT_NE(out.find("Can not find default trap dll or mml dll!\n"), std::string::npos);
  }
}

TEST(LoadAlarmDll, MmlPluginsAreOnlyOpened) {
  const struct {
    const char* name;
    bool withPlugins;
  } kCases[] = {{"an MML plug-in and a text file", true}, {"empty MML directory", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    // The trap directory gets a working plug-in so that the empty maps checked below prove that
    // load type 2 does not read it.
    install(root, kTrapDir, "libtrapmain.so", FM_FIXTURE_TRAP_MAIN);  // must stay untouched
    std::string mml, readme;
    if (c.withPlugins) {
      mml = install(root, kMmlDir, "libmml.so", FM_FIXTURE_MML);
      readme = install(root, kMmlDir, "readme.txt", FM_FIXTURE_README);
    }
    TrapLoad t;
    fmtest::LogCapture log;
    // Unlike the trap load, this one returns 1 even when the directory is empty or a file in it
    // cannot be opened.
    EXPECT_EQ(t.load(2), 1);
    EXPECT_TRUE(t.dispatch.empty());
    EXPECT_TRUE(t.appMsg.empty());
    EXPECT_TRUE(t.bufferGroup.empty());
    if (!c.withPlugins) {
      EXPECT_TRUE(t.names.empty());
      EXPECT_TRUE(log.texts().empty());
      continue;
    }
    ASSERT_EQ((std::set<std::string>(t.names.begin(), t.names.end())), (std::set<std::string>{mml, readme}));
    std::vector<std::string> expected = toVector(t.names);
    for (const std::string& p : t.names) {
      // A failed open adds two lines. The MML library opens without a line of its own and appears
      // with its path alone.
      if (p == readme) expected = concat({expected, {"Load Dll file fail:" + p, "Dll Error[" + p + "]:" + dlopenError(p)}});
    }
    EXPECT_EQ(log.texts(), expected);
    // The MML library really is open: its symbols resolve through its object.
    auto nameIt = t.names.begin();
    // Names and objects are parallel lists in the same order, so the iterator moves on once per
    // object to keep each name with its library.
    for (ACE_DLL* dll : t.plugins) {
      // The second argument asks ACE not to report a missing symbol, because the text file's
      // object is expected to have none.
      EXPECT_EQ(dll->symbol("GetDevTrapProcDef", 1) != nullptr, *nameIt == mml) << *nameIt;
      ++nameIt;
    }
  }
}

TEST(LoadAlarmDll, KeyTextLongerThanAnyLineIsKeptWhole) {
  fmtest::InstallRoot root;
  install(root, kTrapDir, "liblong.so", FM_FIXTURE_TRAP_LONG_TEXT);
  TrapLoad t;
  fmtest::LogCapture log;
  ASSERT_EQ(t.load(1), 1);
  // The long text comes first in the key and the two empty parts follow as "_", giving 3004
  // characters. A fixed buffer in the key building would cut it.
  const std::string key = std::string(3000, 'x') + "-_-_";
  ASSERT_EQ(t.dispatch.at(kNoDevType).count(key), 1u);
  // The same key must also appear uncut in the log line, which is formatted separately from the
  // map key.
  EXPECT_TRUE(log.contains(" registe :-1.." + key));
}

// The rows jump back and forth between keys and types, so a loader that compared a row with just
// the one before it would create duplicates or miss an existing entry.
TEST(LoadAlarmDll, RowsOutOfKeyOrderFindEarlierKeysAndTypes) {
  fmtest::InstallRoot root;
  const std::string path = install(root, kTrapDir, "libkeyorder.so", FM_FIXTURE_TRAP_KEY_ORDER);
  TrapLoad t;
  fmtest::LogCapture log;
  ASSERT_EQ(t.load(1), 1);

  // Per row of the fixture: its line's type and key, and whether the type and key were new.
  const struct {
    const char* type;
    const char* key;
    bool newType;
    bool newKey;
  } kRows[] = {
      {"-1", "C-_-_", true, true},   {"-1", "D-_-_", false, true},  {"-1", "D-_-_", false, false},
      {"-1", "A-_-_", false, true},  {"-1", "B-_-_", false, true},  {"-1", "C-_-_", false, false},
      {"5", "_-_-_", true, true},    {"-1", "E-_-_", false, true},  {"5", "_-_-_", false, false},
      {"-1", "A-_-_", false, false}, {"-1", "D-_-_", false, false}, {"-1", "F-_-_", false, true},
  };
  std::vector<std::string> expected{path, path + " symbol RegisterNEType ok!"};
  for (const auto& r : kRows) {
    expected.push_back(std::string(" registe :") + r.type + ".." + r.key);
    // A new type brings its key along in the same insert, so one line is enough and the key flag
    // is not consulted.
    if (r.newType) {
      expected.push_back("Insert first map success.");
      continue;
    }
    expected.push_back("Insert first map fail. Into first map.");
    expected.push_back(r.newKey ? "Insert second map seccess." : "Insert second map fail. Into it.");
  }
  expected.push_back(path + " haven't implement iterface GetAppMsgProcessDef");
  expected.push_back(path + " haven't implement iterface GetPduBufferGroupID");
  EXPECT_EQ(log.texts(), expected);

  // Calling each registered function gives its row number, which turns the lists of pointers into
  // numbers that can be compared and read in a failure message.
  const auto rowsOf = [](const std::list<strDllProcInfo>& regs) {
    std::vector<int> rows;
    for (const auto& r : regs) rows.push_back(callRow(r));
    return rows;
  };
  std::map<unsigned int, std::map<std::string, std::vector<int>>> got;
  for (const auto& inner : t.dispatch) {
    for (const auto& entry : inner.second) got[inner.first][entry.first] = rowsOf(entry.second);
  }
  // Within a list the rows keep their table order. Key D-_-_ appears in rows 1, 2 and 10, so its
  // list must be exactly 1, 2, 10, and the twelve rows are all accounted for.
  EXPECT_EQ(got, (std::map<unsigned int, std::map<std::string, std::vector<int>>>{
                     {5, {{"_-_-_", {6, 8}}}},
                     {kNoDevType,
                      {{"A-_-_", {3, 9}}, {"B-_-_", {4}}, {"C-_-_", {0, 5}}, {"D-_-_", {1, 2, 10}}, {"E-_-_", {7}}, {"F-_-_", {11}}}},
                 }));
}

TEST(LoadAlarmDll, SecondCallWalksEarlierPluginsAgain) {
  fmtest::InstallRoot root;
  const std::string path = install(root, kTrapDir, "libdupa.so", FM_FIXTURE_TRAP_DUP_A);
  TrapLoad t;
  ASSERT_EQ(t.load(1), 1);
  // The load does not clear what the first call left in the lists and maps, so a caller who wants
  // a fresh state has to empty them first.
  ASSERT_EQ(t.load(1), 1);
  // The second scan appends a second object for the same path; both pairs are registered.
  EXPECT_EQ(toVector(t.names), (std::vector<std::string>{path, path}));
  EXPECT_EQ(t.plugins.size(), 2u);
  // The first call registers one row. The second walks both objects now in the list and adds two
  // more, which makes three.
  EXPECT_EQ(t.dispatch.at(20).at("_-_-_").size(), 3u);
}

TEST(PluginLoaders, MissingRootOrDirectoryGivesZero) {
  fmtest::InstallRoot root;
  const std::string trapDir = root.root() + kTrapDir;
  const std::string notifyDir = root.root() + "/" + kNotifyDir;  // two separators in a row
  std::filesystem::remove_all(trapDir);
  std::filesystem::remove_all(root.root() + kNotifyDir);
  // The two loaders use different texts for a missing root but the same text for a missing
  // directory, so each row carries its own line.
  const struct {
    const char* name;
    bool rootSet;
    bool notify;
    std::string line;
  } kCases[] = {
      {"trap loader without a root", false, false, "Get $Ovix_ROOT fail!"},
      {"trap loader without its directory", true, false, "Open directory fail: " + trapDir},
      {"remote-notify loader without a root", false, true, "Get $OVIX fail!"},
      {"remote-notify loader without its directory", true, true, "Open directory fail: " + notifyDir},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A null value stands for an unset variable here, while the directories are missing in all
    // four rows.
    fmtest::EnvGuard env("OVIX_ROOT", c.rootSet ? root.root().c_str() : nullptr);
    fmtest::LogCapture log;
    if (c.notify) {
      NotifyLoad n;
      EXPECT_EQ(n.load(), 0);
      EXPECT_TRUE(n.plugins.empty());
    } else {
      TrapLoad t;
      EXPECT_EQ(t.load(1), 0);
      EXPECT_TRUE(t.plugins.empty());
      EXPECT_TRUE(t.names.empty());
    }
    EXPECT_EQ(log.texts(), std::vector<std::string>{c.line});
  }
}

// ---- ReloadAlmDll ----

TEST(ReloadAlmDll, ResultCountsFailedReloads) {
  // The value marks a plug-in without the function and lies outside the results used in the table,
  // so it cannot be mistaken for a real return value.
  constexpr int kNoReload = -1000;  // the plug-in has no reloadParserScript
  struct Plugin {
    const char* file;
    const char* built;
    int rtn;
    int rows;
  };
  // With two plug-ins, one failure gives 1001 and two give 1000, so a larger number does not mean
  // more failures. A plug-in without the function does not count as failed, as the last row shows
  // with its result of 0.
  const struct {
    const char* name;
    std::vector<Plugin> plugins;
    const char* settings;
    int result;
  } kCases[] = {
      {"one without the symbol, one failing", {{"libmain.so", FM_FIXTURE_TRAP_MAIN, 5, 6}, {"libdupb.so", FM_FIXTURE_TRAP_DUP_B, kNoReload, 1}},
       "TRAP_MAIN_RELOAD_RESULT=5\n", 1001},
      {"both failing", {{"libmain.so", FM_FIXTURE_TRAP_MAIN, 5, 6}, {"libdupa.so", FM_FIXTURE_TRAP_DUP_A, 7, 1}},
       "TRAP_MAIN_RELOAD_RESULT=5\nDUP_A_RELOAD_RESULT=7\n", 1000},
      {"both succeeding", {{"libmain.so", FM_FIXTURE_TRAP_MAIN, 0, 6}, {"libdupa.so", FM_FIXTURE_TRAP_DUP_A, 0, 1}}, "", 0},
      {"a library that failed to open", {{"readme.txt", FM_FIXTURE_README, kNoReload, 0}}, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fmtest::InstallRoot root;
    // The settings tell the fixtures what their reload function returns: 5 for the main one and 7
    // for the other. Without an entry they return 0.
    root.write("etc/conf/settings.cfg", c.settings);
    std::map<std::string, Plugin> byPath;
    // The table lists plug-ins in a fixed order, but the loader follows the directory, so the
    // details are looked up by path later.
    for (const Plugin& p : c.plugins) byPath[install(root, kTrapDir, p.file, p.built)] = p;
    TrapLoad t;
    testing::internal::CaptureStdout();
    t.load(1);
    testing::internal::GetCapturedStdout();

    // The reload fills an empty map instead of the one from the first load, so the count below
    // includes the new registrations alone.
    DevTrapProcMap fresh;
    std::string script = "script text";
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ReloadAlmDll(t.plugins, t.names, script, fresh), c.result);
    std::vector<std::string> expected;
    std::size_t rows = 0;
    for (const std::string& path : t.names) {
      const Plugin& p = byPath.at(path);
      // A missing function and a return value have different lines, and the row count follows in
      // both cases. The failed library reports 0 rows.
      expected.push_back(p.rtn == kNoReload ? "DalvTools::ReloadAlmDll: dll not impl reloadParserScript."
                                            : "DalvTools::ReloadAlmDll pReloadParserScript dll:" + path + ", rtn:" + std::to_string(p.rtn));
      expected.push_back("DalvTools::ReloadAlmDll buildDevTrapProcMap,RegFuncNum[" + std::to_string(p.rows) + "],DllName[" + path + "]");
      rows += static_cast<std::size_t>(p.rows);
    }
    std::vector<std::string> reloadLines;  // the registration lines of buildDevTrapProcMap aside
    for (const auto& call : log.calls()) {
      // A match at position 0 means the text starts with this prefix, which leaves out the
      // registration lines.
      if (call.text.rfind("DalvTools::ReloadAlmDll", 0) == 0) reloadLines.push_back(call.text);
    }
    EXPECT_EQ(reloadLines, expected);
    std::size_t registered = 0;
    for (const auto& inner : fresh) {
      for (const auto& regs : inner.second) registered += regs.second.size();
    }
    EXPECT_EQ(registered, rows);  // every plug-in registered again, failing or not
    // The entries point into the plug-ins, so they are dropped before those objects are destroyed
    // at the end of the pass.
    fresh.clear();
  }
}

TEST(ReloadAlmDll, ListsOfDifferentLengthOrEmpty) {
  std::list<std::string> oneName{"/nowhere/lib.so"};
  std::list<ACE_DLL*> none;
  std::list<std::string> noNames;
  const struct {
    const char* name;
    std::list<std::string>* names;
    int result;
    std::vector<std::string> level1;
  } kCases[] = {
      {"one name, no plug-in", &oneName, -2, {"DalvTools::ReloadAlmDll failed.name size: 1,dll size: 0"}},
      {"empty lists", &noNames, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DevTrapProcMap dispatch;
    std::string script;
    fmtest::LogCapture log;
    EXPECT_EQ(DalvTools::ReloadAlmDll(none, *c.names, script, dispatch), c.result);
    EXPECT_EQ(log.texts(1), c.level1);
    EXPECT_EQ(log.texts().size(), c.level1.size());
    EXPECT_TRUE(dispatch.empty());
  }
  // A null plug-in is passed over without a line.
  std::list<ACE_DLL*> nullPlugin{nullptr};
  DevTrapProcMap dispatch;
  std::string script;
  fmtest::LogCapture log;
  // Both lists have one element, so the length check passes. The null entry is then skipped
  // without being counted as a failure.
  EXPECT_EQ(DalvTools::ReloadAlmDll(nullPlugin, oneName, script, dispatch), 0);
  EXPECT_TRUE(log.texts().empty());
}

TEST(ReloadAlmDll, WithoutEmptyingTheMapEveryRegistrationDoubles) {
  fmtest::InstallRoot root;
  const std::string path = install(root, kTrapDir, "libmain.so", FM_FIXTURE_TRAP_MAIN);
  TrapLoad t;
  ASSERT_EQ(t.load(1), 1);
  std::string script = "x";
  // Passing the map that is already filled adds each row again behind its first registration, so a
  // caller who wants to replace the rows must empty the map beforehand.
  ASSERT_EQ(DalvTools::ReloadAlmDll(t.plugins, t.names, script, t.dispatch), 0);
  std::size_t lists = 0;
  for (const auto& inner : t.dispatch) {
    for (const auto& regs : inner.second) {
      ++lists;
      ASSERT_EQ(regs.second.size(), 2u) << inner.first << " " << regs.first;
      // The pointers are equal because the reload works on the library that is already open and
      // does not load it a second time.
      EXPECT_EQ(regs.second.front().procFunc, regs.second.back().procFunc);
      EXPECT_EQ(regs.second.back().dllName, path);
    }
  }
  // The count guards against an empty map, which would pass the loop without a single check.
  EXPECT_EQ(lists, 6u);
}

// ---- LoadRemoteNotifyDll ----

TEST(LoadRemoteNotifyDll, MapsConditionsToFunctionsInLoadOrder) {
  fmtest::InstallRoot root;
  // The extra "/" gives two separators in a row, as in the paths that this loader builds and logs.
  const std::string dir = root.root() + "/" + kNotifyDir;
  const std::string a = dir + "libnotifya.so", b = dir + "libnotifyb.so";
  const std::string nosym = dir + "libnosym.so", readme = dir + "readme.txt";
  install(root, kNotifyDir, "libnotifya.so", FM_FIXTURE_NOTIFY_A);
  install(root, kNotifyDir, "libnotifyb.so", FM_FIXTURE_NOTIFY_B);
  install(root, kNotifyDir, "libnosym.so", FM_FIXTURE_NO_SYMBOLS);
  install(root, kNotifyDir, "readme.txt", FM_FIXTURE_README);

  NotifyLoad n;
  // An object the caller already held is left alone; the new paths get the new objects.
  ACE_DLL* earlier = new ACE_DLL(true);
  // The struct takes ownership of this object too, so its destructor deletes it together with the
  // loaded ones.
  n.plugins.push_back(earlier);
  fmtest::LogCapture log;
  ASSERT_EQ(n.load(), 1);
  // One object was there before, and each of the four files adds one, including the text file that
  // cannot be opened.
  EXPECT_EQ(n.plugins.size(), 5u);
  EXPECT_EQ(n.plugins.front(), earlier);
  // No library was opened through this object. A symbol found here would mean that the loader had
  // paired its new paths with the list from the front.
  EXPECT_EQ(earlier->symbol("GetRemoteNotifyDllDef", 1), nullptr);

  // The scan's lines give the load order.
  const std::vector<std::string> texts = log.texts();
  std::vector<std::string> order;
  // The scan writes one line per file before the libraries are opened. Cutting off the fixed
  // prefix leaves the path, and the bound on the text count avoids reading past a short log.
  for (std::size_t i = 0; i < 4 && i < texts.size(); ++i) order.push_back(texts[i].substr(std::string("open dll file :").size()));
  ASSERT_EQ((std::set<std::string>(order.begin(), order.end())), (std::set<std::string>{a, b, nosym, readme}));

  // Both plug-ins register "cond1", so whichever comes first creates the entry and the other is
  // told that the key exists. The flag follows that while the expected lines are built in load
  // order.
  bool cond1Seen = false;
  std::vector<std::string> expected;
  for (const std::string& p : order) expected.push_back("open dll file :" + p);
  const auto registration = [&](const std::string& condition, bool isNew) {
    expected.push_back(" remote notify register condition :" + condition);
    expected.push_back(isNew ? "Insert map remoteNotifyDllReg successfully." : "Insert map remoteNotifyDllReg fail.Key already exist.");
  };
  // The library without symbols matches no branch: it opens without an error and offers no table,
  // so the scan line is all it logs.
  for (const std::string& p : order) {
    if (p == readme) {
      expected.push_back("Load Remote Notify Dll file fail:" + p);
      expected.push_back("DLL Error:" + dlopenError(p));
    } else if (p == a) {
      registration("cond1", !cond1Seen);
      registration("cond2", true);
      cond1Seen = true;
    } else if (p == b) {
      registration("cond1", !cond1Seen);
      registration("", true);
      cond1Seen = true;
    }
  }
  EXPECT_EQ(texts, expected);

  // Functions return 10 * variant + row.
  const bool aFirst = std::find(order.begin(), order.end(), a) < std::find(order.begin(), order.end(), b);
  const struct {
    const char* condition;
    std::vector<std::pair<std::string, int>> regs;
  } kExpected[] = {
      {"cond1", aFirst ? std::vector<std::pair<std::string, int>>{{a, 10}, {b, 20}} : std::vector<std::pair<std::string, int>>{{b, 20}, {a, 10}}},
      {"cond2", {{a, 11}}},
      {"", {{b, 21}}},
  };
  // The size check excludes further conditions. An empty condition is a key like the others and
  // has its own entry.
  EXPECT_EQ(n.notifyMap.size(), std::size(kExpected));
  for (const auto& e : kExpected) {
    SCOPED_TRACE(e.condition);
    std::vector<std::pair<std::string, int>> got;
    for (const auto& reg : n.notifyMap.at(e.condition)) got.emplace_back(reg.dllName, callRow(reg));
    EXPECT_EQ(got, e.regs);
  }
}

TEST(LoadRemoteNotifyDll, NoRowsGivesZero) {
  fmtest::InstallRoot root;
  const std::string path = root.root() + "/" + kNotifyDir + "libnosym.so";
  install(root, kNotifyDir, "libnosym.so", FM_FIXTURE_NO_SYMBOLS);
  NotifyLoad n;
  fmtest::LogCapture log;
  testing::internal::CaptureStdout();
  EXPECT_EQ(n.load(), 0);
  // The message that nothing was found goes to standard output and to the log with the same text,
  // including its line break.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Can not find remote notify dll!\n");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"open dll file :" + path, "Can not find remote notify dll!\n"}));
  // The library itself did open, so its object stays in the list for the caller to delete although
  // the result is 0.
  EXPECT_EQ(n.plugins.size(), 1u);
  EXPECT_TRUE(n.notifyMap.empty());
}

}  // namespace
