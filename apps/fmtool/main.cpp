// fmtool: the operator's command-line tool over the library. Exit codes: 0 done, 1 the input
// was refused (or what was asked for failed), 2 usage error. Errors go to standard error.
#include <ace/DLL.h>
#include <dlfcn.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "alarm_commands.h"
#include "alarm_filter.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/result_codes.h"
#include "diagnostics.h"
#include "traps_command.h"

int cmdMsg(const std::vector<std::string>& args);  // msg_command.cpp

namespace {

using fmtool::kOk;
using fmtool::kRefused;
using fmtool::usage;

const char* const kUsageText =
    "usage: fmtool COMMAND [ARGS]\n"
    "  plugins [DIR]              plug-in files of DIR (GetDllList); without DIR, the trap\n"
    "                             plug-ins of $OVIX_ROOT and what loading them registers\n"
    "  alarmcfg                   the alarm static configuration of the database, as a table\n"
    "  oid decode TEXT            the fields (ID@VALUE.ID@VALUE) or numbers (N.N.N) of a text\n"
    "  oid encode ID@VALUE...     a field OID text of the fields given\n"
    "  oid encode --plain N...    a plain number text\n"
    "  posinfo TEXT               the three lists of a position-info text (res#nonres#detail)\n"
    "  time utc2local SECONDS     calendar seconds as UTC and as the server's local time\n"
    "  time local2utc 'YYYY-MM-DD HH:MM:SS'   a local time as calendar seconds and UTC\n"
    "  time shift 'YYYY-MM-DD HH:MM:SS' FROM TO   a time from zone FROM to zone TO (minutes east)\n"
    "  errcode CODE               the description of an error code (fault_errorcode.xml)\n"
    "  testdir DIR                whether a file can be created in DIR (TestDirRight)\n"
    "  alarms [LIMIT]             the alarms fm_trapreceiver stored, newest last\n"
    "  alarms [--view current|history|events|stored] [--status active,cleared,acknowledged,\n"
    "         unacknowledged] [--level L,..] [--type T,..] [--category C] [--device ID,..]\n"
    "         [--alarm-id ID,..] [--fdn PREFIX] [--since TIME] [--until TIME] [--nb]\n"
    "         [--correlation root|correlated] [--limit N] [--json]\n"
    "                             the alarms of a filter, through fm_alarmd's query layer (the\n"
    "                             stored alarms unless --view or --status says otherwise); TIME\n"
    "                             is 'YYYY-MM-DD HH:MM:SS' local, the same ending in Z for UTC, or\n"
    "                             seconds since 1970\n"
    "  ack|unack|clear ID [--token -|@FILE] [--url http://ADDRESS:PORT]\n"
    "                             an operator's action through fm_alarmd's API; the token from\n"
    "                             standard input, a file or FM_TOKEN (never the command line)\n"
    "  token issue USER [--hours N] [--acl ADDRESS/PREFIX,..]   a new access token (default:\n"
    "                             8 hours, loopback only); token revoke: the token on stdin\n"
    "  traps [--since TIME] [--from ADDRESS] [--reason REASON] [--limit N]   the trap records\n"
    "                             fm_trapreceiver kept, newest last (TIME 'YYYY-MM-DD HH:MM:SS' or Nm)\n"
    "  msg listen --proc N [--count K] [--seconds S]   the bus messages sent to process N\n"
    "  msg send --proc N --cmd C [--data HEX] [--desk D] [--handle H] [--mode M] [--target T]\n"
    "           [--kind K] [--no-wait]   one message to process N over the bus\n"
    "  msg nkey FILE              a new bus NKey: its seed into FILE (mode 0600), the public key printed\n"
    "  init-root DIR              lay out an install root in DIR from the installed package:\n"
    "                             configuration, error-code table, sample plug-in and the\n"
    "                             SQLite database (files already there are kept)\n"
    "  --version                  the versions of fmtool and of the library it runs with\n"
    "  --help                     this text\n"
    "The install root is $OVIX_ROOT.\n";

// A time of the time commands: the server's local time, so a trailing Z is refused.
bool parseDateTime(const std::string& text, DalvDateTimeStrc& r) {
  bool utc = false;
  return fmalarm::parseDateTime(text, r, utc) && !utc;
}

std::string text(const DalvDateTimeStrc& r) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", r.year, r.month, r.day, r.hour, r.minute, r.second);
  return buf;
}

// Prints its own message, so callers just return kRefused. A nonzero result of VokGetRootPath
// counts as success.
bool needRoot() {
  std::string root;
  if (VokGetRootPath(root) != 0) return true;
  std::fprintf(stderr, "fmtool: OVIX_ROOT is not set\n");
  return false;
}

int cmdPlugins(const std::vector<std::string>& args) {
  if (args.size() > 1) return usage("plugins takes at most one directory");
  if (args.size() == 1) {
    std::list<std::string> names;
    // The list names each file as the directory text followed by the file's name.
    const std::string dir = args[0].empty() || args[0].back() == '/' ? args[0] : args[0] + "/";
    if (DalvTools::GetDllList(dir, names) == 0) {
      std::fprintf(stderr, "fmtool: cannot open directory %s\n", args[0].c_str());
      return kRefused;
    }
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return kOk;
  }
  if (!needRoot()) return kRefused;
  std::list<ACE_DLL*> plugins;
  std::list<std::string> names;
  DevTrapProcMap dispatch;
  std::map<std::string, int (*)(AppToDllMsg)> appMsg;
  std::map<std::string, int (*)(int&, const std::string&, const Pdu&, const SnmpTarget&)> bufferGroup;
  const int rc = DalvTools::LoadAlarmDll(1, plugins, dispatch, appMsg, bufferGroup, names);
  for (const auto& n : names) std::printf("plug-in %s\n", n.c_str());
  for (const auto& byType : dispatch) {
    for (const auto& byKey : byType.second) {
      for (const auto& reg : byKey.second) {
        std::printf("  device type %u key %s -> %s\n", byType.first, byKey.first.c_str(), reg.dllName.c_str());
      }
    }
  }
  // The maps point into the libraries: clear them before unloading.
  dispatch.clear();
  appMsg.clear();
  bufferGroup.clear();
  for (ACE_DLL* p : plugins) delete p;
  if (rc == 0) {
    std::fprintf(stderr, "fmtool: no trap plug-in registered anything\n");
    return kRefused;
  }
  return kOk;
}

int cmdAlarmcfg(const std::vector<std::string>& args) {
  if (!args.empty()) return usage("alarmcfg takes no arguments");
  if (!needRoot()) return kRefused;
  // Opened here (with the pool the loader would open) so that a refusal gives its reason.
  if (!fmtool::openAlarmDatabase(5)) return kRefused;
  std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>> cfg;
  const bool ok = DalvDBTools::GetAlarmStaticCfg(cfg);
  std::printf("%-8s %-8s %-5s %-6s %-6s %-5s %-24s %s\n", "GroupID", "AlarmID", "Level", "Define", "PosNum", "Clear",
              "ExpFormat", "AlarmName");
  for (const auto& g : cfg) {
    for (const auto& a : g.second) {
      const AlmStaticConStrc& c = a.second;
      std::printf("%-8u %-8u %-5u %-6u %-6u %-5u %-24s %s\n", c.GroupID, c.AlarmID, c.AlarmLevel, c.DefineField,
                  c.PosFieldNum, c.ClearStrategy, c.ExpFormat.c_str(), c.AlarmName.c_str());
    }
  }
  if (!ok) {
    std::fprintf(stderr, "fmtool: the configuration could not be read completely%s\n", fmtool::seeRunLog().c_str());
    return kRefused;
  }
  return kOk;
}

int cmdOid(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage("oid needs decode TEXT or encode ...");
  if (args[0] == "decode") {
    if (args.size() != 2) return usage("oid decode takes one text");
    const std::string& t = args[1];
    if (t.find('@') != std::string::npos) {
      std::vector<FaultCommFieldStrc> fields;
      DalvTools::OIDToParams(t, fields);
      if (fields.empty()) {
        std::fprintf(stderr, "fmtool: no field could be read from %s\n", t.c_str());
        return kRefused;
      }
      for (const auto& f : fields) std::printf("%d %u\n", f.fieldID, f.fieldValue);
    } else {
      std::list<unsigned int> numbers;
      DalvTools::OIDToParams(t, numbers);
      if (numbers.empty()) {
        std::fprintf(stderr, "fmtool: no number could be read from %s\n", t.c_str());
        return kRefused;
      }
      for (unsigned int n : numbers) std::printf("%u\n", n);
    }
    return kOk;
  }
  if (args[0] == "encode") {
    std::string out;
    if (args[1] == "--plain") {
      std::vector<unsigned int> numbers;
      for (std::size_t i = 2; i < args.size(); ++i) {
        long long v;
        if (!fmapp::parseInteger(args[i], 0, 4294967295LL, v)) return usage("plain numbers are 0..4294967295");
        numbers.push_back(static_cast<unsigned int>(v));
      }
      if (numbers.empty()) return usage("oid encode --plain needs numbers");
      if (DalvTools::ParamsToOID(numbers.data(), static_cast<int>(numbers.size()), out) == 0) {
        std::fprintf(stderr, "fmtool: 4294967295 marks an absent number and cannot be written\n");
        return kRefused;
      }
    } else {
      std::vector<FaultCommFieldStrc> fields;
      for (std::size_t i = 1; i < args.size(); ++i) {
        const std::size_t at = args[i].find('@');
        long long id, value;
        if (at == std::string::npos || !fmapp::parseInteger(args[i].substr(0, at), -2147483648LL, 2147483647LL, id) ||
            !fmapp::parseInteger(args[i].substr(at + 1), 0, 4294967295LL, value)) {
          return usage("fields are written ID@VALUE");
        }
        FaultCommFieldStrc f;
        f.fieldID = static_cast<int32_t>(id);
        f.fieldValue = static_cast<uint32_t>(value);
        fields.push_back(f);
      }
      DalvTools::ParamsToOID(fields.data(), static_cast<int>(fields.size()), out);
    }
    std::printf("%s\n", out.c_str());
    return kOk;
  }
  return usage("oid takes decode or encode");
}

int cmdPosinfo(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("posinfo takes one text");
  std::list<unsigned char> res;
  std::list<std::string> nonRes, detail;
  if (DalvTools::VokParsePosInfo(0, 0, args[0], res, nonRes, detail) == 0) {
    std::fprintf(stderr, "fmtool: the position-info text was refused%s\n", fmtool::seeRunLog().c_str());
    return kRefused;
  }
  std::printf("resource:");
  for (unsigned char r : res) std::printf(" %u", r);
  std::printf("\nnon-resource:");
  for (const auto& s : nonRes) std::printf(" [%s]", s.c_str());
  std::printf("\ndetail:");
  for (const auto& s : detail) std::printf(" [%s]", s.c_str());
  std::printf("\n");
  return kOk;
}

int cmdTime(const std::vector<std::string>& args) {
  if (args.empty()) return usage("time takes utc2local, local2utc or shift");
  if (args[0] == "utc2local" && args.size() == 2) {
    long long v;
    if (!fmapp::parseInteger(args[1], 0, 2147483647LL, v)) return usage("seconds are 0..2147483647");
    DalvDateTimeStrc utc, local;
    const long seconds = static_cast<long>(v);
    if (DalvTools::ConvertCalendarToUTCStrc(seconds, utc) != 1 || DalvTools::VokCvtInt2Time(seconds, local) != 1) {
      std::fprintf(stderr, "fmtool: %s cannot be converted\n", args[1].c_str());
      return kRefused;
    }
    std::printf("utc   %s\nlocal %s (server zone %+ld minutes)\n", text(utc).c_str(), text(local).c_str(),
                DalvTools::GetServerTimeZone());
    return kOk;
  }
  if (args[0] == "local2utc" && args.size() == 2) {
    DalvDateTimeStrc local;
    if (!parseDateTime(args[1], local)) return usage("times are written 'YYYY-MM-DD HH:MM:SS'");
    long seconds = -1;
    DalvTools::VokCvtTime2Int(local, seconds);
    DalvDateTimeStrc utc;
    if (seconds < 0 || DalvTools::ConvertCalendarToUTCStrc(seconds, utc) != 1) {
      std::fprintf(stderr, "fmtool: %s cannot be converted\n", args[1].c_str());
      return kRefused;
    }
    std::printf("seconds %ld\nutc     %s\n", seconds, text(utc).c_str());
    return kOk;
  }
  if (args[0] == "shift" && args.size() == 4) {
    DalvDateTimeStrc source, dest;
    long long from, to;
    if (!parseDateTime(args[1], source)) return usage("times are written 'YYYY-MM-DD HH:MM:SS'");
    if (!fmapp::parseInteger(args[2], -1440, 1440, from) || !fmapp::parseInteger(args[3], -1440, 1440, to)) {
      return usage("zones are minutes east of UTC, -1440..1440");
    }
    if (DalvTools::GetDestStrcTime(source, static_cast<long>(from), static_cast<long>(to), dest) != 1) {
      std::fprintf(stderr, "fmtool: the shifted time does not fit\n");
      return kRefused;
    }
    std::printf("%s\n", text(dest).c_str());
    return kOk;
  }
  return usage("time utc2local SECONDS | local2utc TIME | shift TIME FROM TO");
}

int cmdErrcode(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("errcode takes one code");
  long long code;
  if (!fmapp::parseInteger(args[0], 0, 4294967295LL, code)) return usage("codes are decimal numbers");
  if (!needRoot()) return kRefused;
  if (DalvTools::ReadErrorcodeFromXml() != ovix_result::kDone) {
    std::fprintf(stderr, "fmtool: the error-code table could not be read completely%s\n", fmtool::seeRunLog().c_str());
  }
  const unsigned long c = static_cast<unsigned long>(code);
  const std::string desc = DalvTools::getErrorString(c);
  std::printf("%s\n", desc.c_str());
  return desc == "Unknown error" ? kRefused : kOk;
}

int cmdTestdir(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage("testdir takes one directory");
  // Here 0 means success, unlike GetDllList or VokParsePosInfo, where this tool treats 0 as
  // failure.
  const int rc = DalvTools::TestDirRight(args[0]);
  if (rc == 0) {
    std::printf("ok: a file can be created in %s\n", args[0].c_str());
    return kOk;
  }
  std::fprintf(stderr, "fmtool: %s refused, code 0x%X\n", args[0].c_str(), static_cast<unsigned int>(rc));
  return kRefused;
}

int cmdAlarms(const std::vector<std::string>& args) {
  long long limit = 1000;
  if (args.size() > 1 || (args.size() == 1 && !fmapp::parseInteger(args[0], 1, 1000000, limit))) {
    return usage("alarms takes an optional limit 1..1000000");
  }
  if (!needRoot()) return kRefused;
  if (!fmtool::openAlarmDatabase(1)) return kRefused;
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    SACommand cmd(tx.getConn()->connection(),
                  "select AlarmSeq, DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, FDN, "
                  "OccurUtc, FieldText, SourceIP from (select * from " +
                      Ovixfmdb::CDBMaintain::getFullTblNamePre() +
                      "tbl_alarm order by AlarmSeq desc limit ?) newest order by AlarmSeq");
    cmd.bind(1, limit);
    cmd.Execute();
    std::printf("%-6s %-6s %-7s %-7s %-5s %-3s %-4s %-20s %-16s %-22s %s\n", "Seq", "DevID", "DevType", "AlarmID",
                "Level", "Cat", "Type", "OccurUtc", "SourceIP", "FDN", "AlarmName / FieldText");
    int rows = 0;
    while (cmd.isResultSet() && cmd.FetchNext()) {
      std::string when;
      DalvTools::CalendarToString(cmd.Field("OccurUtc").asLong(), when);
      std::printf("%-6ld %-6ld %-7ld %-7ld %-5ld %-3ld %-4ld %-20s %-16s %-22s %s / %s\n", cmd.Field("AlarmSeq").asLong(),
                  cmd.Field("DevID").asLong(), cmd.Field("DevType").asLong(), cmd.Field("AlarmID").asLong(),
                  cmd.Field("AlarmLevel").asLong(), cmd.Field("Category").asLong(), cmd.Field("AlarmType").asLong(),
                  when.c_str(), cmd.Field("SourceIP").asString().c_str(), cmd.Field("FDN").asString().c_str(),
                  cmd.Field("AlarmName").asString().c_str(), cmd.Field("FieldText").asString().c_str());
      ++rows;
    }
    std::printf("%d alarm(s)\n", rows);
    return kOk;
  } catch (const SAException& e) {
    std::fprintf(stderr, "fmtool: %s\n", e.ErrText().c_str());
    return kRefused;
  }
}

// The library's version is read from the file name of the copy this process has loaded
// (libfm_trapfaultapi.so.X.Y.Z), so it names the library actually in use.
int cmdVersion() {
  std::printf("fmtool %s\n", FM_VERSION);
  Dl_info info{};
  // dladdr tells which loaded file contains a given address, so the address of any function of the
  // library would do.
  if (dladdr(reinterpret_cast<void*>(&DalvTools::GetServerTimeZone), &info) == 0 || info.dli_fname == nullptr) {
    std::fprintf(stderr, "fmtool: cannot tell which fm_trapfaultapi library is loaded\n");
    return kRefused;
  }
  std::error_code ec;
  // Follows symbolic links, since the loader may have opened a short name such as
  // libfm_trapfaultapi.so.1 that carries only part of the version.
  const std::filesystem::path file = std::filesystem::canonical(info.dli_fname, ec);
  const std::string name = ec ? std::string(info.dli_fname) : file.filename().string();
  const std::size_t so = name.find(".so.");
  // In "libfm_trapfaultapi.so.1.2.3" the ".so." begins at 18, so the text from 22 on is "1.2.3". A
  // name without a version after .so gives "unknown".
  const std::string version = so == std::string::npos ? "unknown" : name.substr(so + 4);
  std::printf("libfm_trapfaultapi %s (%s)\n", version.c_str(), ec ? info.dli_fname : file.c_str());
  return kOk;
}

namespace fs = std::filesystem;

// Copies `from` to `root`/`rel` unless a file is already there; says which on standard output.
bool place(const fs::path& from, const fs::path& root, const std::string& rel, bool& wrote) {
  std::error_code ec;
  // With skip_existing a file already there gives false but no error, so `ec` tells a failure from
  // a file that was kept. `wrote` passes that difference on to the caller.
  wrote = fs::copy_file(from, root / rel, fs::copy_options::skip_existing, ec);
  if (ec) {
    std::fprintf(stderr, "fmtool: cannot write %s: %s\n", (root / rel).c_str(), ec.message().c_str());
    return false;
  }
  std::printf("%s %s\n", wrote ? "wrote" : "kept ", rel.c_str());
  return true;
}

// Runs a program of the package with its arguments (no shell) and waits for it.
bool runTool(const fs::path& program, const std::vector<std::string>& args) {
  // posix_spawn wants an array of writable strings ended by a null pointer. `path` and `copies`
  // own the text, and neither may be changed once its pointers are in argv.
  std::vector<char*> argv;
  std::string path = program.string();
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Empties our own buffer first, so that lines printed earlier appear before the output of the
  // program started here, also when standard output is a file or a pipe.
  std::fflush(stdout);
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "fmtool: cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait while the program is still running, so EINTR waits again;
  // other errors give up.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // A program ended by a signal has no exit code and counts as failed, like one with a nonzero
  // code.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "fmtool: %s failed\n", path.c_str());
    return false;
  }
  return true;
}

// Lays out a root from the installed package alone: its files are found relative to this
// program (bin/ -> share/fm_trapfaultapi/, lib/fm_trapfaultapi/plugins/). Existing files are
// kept, so running it on a root in use changes nothing there.
int cmdInitRoot(const std::vector<std::string>& args) {
  // The order matters: everything needed from the package is checked before anything is created,
  // then come the directories, the files copied into them and last the database, whose tool is
  // pointed at the finished root. A failure half way leaves what was written so far, and another
  // run keeps it and goes on.
  if (args.size() != 1 || args[0].empty()) return usage("init-root takes one directory");
  std::error_code ec;
  // On Linux this link names the running program's real file, so the package is found even when
  // the tool was started through PATH or a symbolic link.
  const fs::path bin = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) {
    std::fprintf(stderr, "fmtool: cannot find the program's own directory: %s\n", ec.message().c_str());
    return kRefused;
  }
  // Folds the ".." steps of the relative path by text alone; whether the result exists is tested
  // in the loop below.
  const fs::path data = (bin / FM_BIN_TO_DATA).lexically_normal();
  const fs::path sampleConf = data / "sample-root/etc/conf";
  const fs::path seed = data / "sample-root/seed_devices.sql";
  const fs::path errorTable = data / "res/fault_errorcode.xml";
  const fs::path plugin = (bin / FM_BIN_TO_PLUGINS / "libfm_sample_trap.so").lexically_normal();
  const fs::path fmdbInit = bin / "fmdb-init";
  for (const fs::path& p : {sampleConf, seed, errorTable, plugin, fmdbInit}) {
    if (!fs::exists(p, ec)) {
      std::fprintf(stderr, "fmtool: init-root works from an installed package: %s is missing\n", p.c_str());
      return kRefused;
    }
  }
  // Made absolute because the path is handed to another program and printed for later use. The
  // directory need not exist yet.
  const fs::path root = fs::absolute(args[0], ec).lexically_normal();
  if (ec || (fs::exists(root, ec) && !fs::is_directory(root, ec))) {
    std::fprintf(stderr, "fmtool: %s is not a directory\n", args[0].c_str());
    return kRefused;
  }
  for (const char* dir : {"etc/conf", "etc/res", "var/logs/mrblog", "var/db", "var/run",
                          "common/trapreceiver/plugins/trapdll", "common/trapreceiver/plugins/mmldll",
                          "common/alarm/plugins/fm/remotenotifydll"}) {
    // Creates missing parents as well, among them the root itself, and reports no error for
    // directories that are already there.
    fs::create_directories(root / dir, ec);
    if (ec) {
      std::fprintf(stderr, "fmtool: cannot create %s: %s\n", (root / dir).c_str(), ec.message().c_str());
      return kRefused;
    }
  }
  std::vector<fs::path> confFiles;
  for (const auto& entry : fs::directory_iterator(sampleConf, ec)) {
    if (entry.is_regular_file()) confFiles.push_back(entry.path());
  }
  // Directory iteration has no fixed order; sorting makes the printed list the same on each run.
  std::sort(confFiles.begin(), confFiles.end());
  bool wrote = false;
  bool freshDbSettings = false;
  for (const fs::path& f : confFiles) {
    if (!place(f, root, "etc/conf/" + f.filename().string(), wrote)) return kRefused;
    // Each call of place overwrites `wrote`, so the answer for fmdb.cfg is saved at once; it
    // decides below whether a database is created.
    if (f.filename() == "fmdb.cfg") freshDbSettings = wrote;
  }
  if (!place(errorTable, root, "etc/res/fault_errorcode.xml", wrote) ||
      !place(plugin, root, "common/trapreceiver/plugins/trapdll/libfm_sample_trap.so", wrote)) {
    return kRefused;
  }
  const std::string rootText = root.string() + "/";
  // Only a root whose database settings were written just now gets the sample database; one
  // with settings of its own may name a server that its operator creates deliberately.
  if (freshDbSettings && !fs::exists(root / "var/db/fm.sqlite", ec)) {
    // A database tool that fails makes the whole command fail. fmdb.cfg is in place by then, so a
    // second run counts it as kept and takes the other branch, which prints the command to run by
    // hand.
    if (!runTool(fmdbInit, {"--root", rootText, "--seed", seed.string()})) return kRefused;
    std::printf("wrote var/db/fm.sqlite (sample devices: %s)\n", seed.c_str());
  } else {
    std::printf("kept  the database settings: create the database with %s --root %s\n", fmdbInit.c_str(),
                rootText.c_str());
  }
  std::printf("root %s is ready: OVIX_ROOT=%s %s\n", rootText.c_str(), rootText.c_str(),
              (bin / "fm_trapreceiver").c_str());
  return kOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  if (VokGetRootPath(root) != 0) fmtool::placeRunLog(root);
  if (argc < 2) return usage("no command given");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsageText, stdout);
    return kOk;
  }
  if (command == "--version" && argc == 2) return cmdVersion();
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "plugins") return cmdPlugins(args);
  if (command == "alarmcfg") return cmdAlarmcfg(args);
  if (command == "oid") return cmdOid(args);
  if (command == "posinfo") return cmdPosinfo(args);
  if (command == "time") return cmdTime(args);
  if (command == "errcode") return cmdErrcode(args);
  if (command == "testdir") return cmdTestdir(args);
  if (command == "alarms" && fmtool::isAlarmQuery(args)) return fmtool::cmdAlarmQuery(args);
  if (command == "alarms") return cmdAlarms(args);
  if (command == "ack" || command == "unack" || command == "clear") return fmtool::cmdAlarmAction(command, args);
  if (command == "token") return fmtool::cmdToken(args);
  if (command == "traps") return fmtool::cmdTraps(args);
  if (command == "init-root") return cmdInitRoot(args);
  if (command == "msg") return cmdMsg(args);
  return usage(("unknown command " + command).c_str());
}
