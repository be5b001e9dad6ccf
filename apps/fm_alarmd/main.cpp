// fm_alarmd: the alarm service. Usage: fm_alarmd [--listen ADDRESS:PORT] [--check-config]; the
// install root is OVIX_ROOT.
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "alarmd_log.h"
#include "alarmd_settings.h"
#include "change_feed.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "http_api.h"
#include "notifier.h"
#include "processor.h"

namespace {

// With --help the text goes to stdout and the exit code is 0; after a bad argument it goes to
// stderr and the code is 2.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: fm_alarmd [--listen ADDRESS:PORT] [--check-config]\n"
               "  The alarm service: applies the alarms every receiver stored (raise, repeat, clear,\n"
               "  events) in one order, keeps the current alarms, the history and the events, and\n"
               "  serves them over HTTP (JSON, server-sent events) with operators' actions.\n"
               "  Settings: $OVIX_ROOT/etc/conf/alarmd.cfg (ALARMD_LISTEN, default 127.0.0.1:8163),\n"
               "  fmdb.cfg (the alarm database). --listen overrides ALARMD_LISTEN; port 0 takes a free one.\n"
               "  Two fm_alarmd on one database: one is active, the other takes over when it ends.\n"
               "  The remote-notify plug-ins of $OVIX_ROOT/common/alarm/plugins/fm/remotenotifydll/ are\n"
               "  called with every change their register conditions select (northbound).\n"
               "  --check-config checks the settings and exits: 0 when fm_alarmd could start, 1 if not.\n"
               "  Signals: SIGHUP reads the alarm configuration again and reopens the run log,\n"
               "  SIGTERM/SIGINT stop.\n");
}

// Returns 1, the exit code of a failed start, so that main can end with "return fail(...)".
// `toLog` is false under --check-config, when stderr alone gets the reason.
int fail(const std::string& why, bool toLog) {
  std::fprintf(stderr, "fm_alarmd: %s\n", why.c_str());
  if (toLog) fmalarm::logLine(1, why);
  return 1;
}

// The database URL as it may be shown: a password is never part of it (the client refuses one),
// but user information is cut all the same.
std::string shownUrl(const std::string& url) {
  const auto scheme = url.find("://");
  const auto at = url.find('@');
  if (scheme == std::string::npos || at == std::string::npos || at < scheme) return url;
  const auto colon = url.find(':', scheme + 3);
  return colon != std::string::npos && colon < at ? url.substr(0, colon) + ":***" + url.substr(at) : url;
}

}  // namespace

// Exit codes: 2 for a bad argument or no install root, 1 when the settings, the database or the
// listening address fail, 0 after --help, a passed check or a stop by signal.
int main(int argc, char** argv) {
  bool checkOnly = false;
  std::string listen;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    if (arg == "--check-config") {
      checkOnly = true;
    } else if (arg == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else {
      // --listen as the last argument has no value to take and ends up here too, like an unknown
      // option.
      std::fprintf(stderr, "fm_alarmd: bad argument %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  std::string root;
  if (VokGetRootPath(root) == 0) {
    std::fprintf(stderr, "fm_alarmd: OVIX_ROOT is not set\n");
    return 2;
  }

  const bool toLog = !checkOnly;  // a check leaves the root's run log alone
  fmalarm::AlarmdSettings settings;
  fmalarm::SettingsReport report;
  const std::string file = fmalarm::alarmdSettingsFile();
  fmalarm::loadAlarmdSettings(file, settings, report);
  for (const std::string& w : report.warnings) {
    std::fprintf(stderr, "fm_alarmd: warning: %s\n", w.c_str());
    if (toLog) fmalarm::logLine(1, "warning: " + w);
  }
  // Warnings let the start go on; errors end it, after each of them was printed. This comes before
  // --listen is applied, so the option does not get past an error in the file.
  if (!report.ok()) {
    for (const std::string& e : report.errors) fail(e, toLog);
    return 1;
  }
  if (!listen.empty()) {
    std::string why;
    if (!fmalarm::parseListenAddress(listen, settings.listen, why)) return fail("--listen " + listen + ": " + why, toLog);
  }
  Ovixfmdb::DBSettings db;
  std::string why;
  if (!Ovixfmdb::DBSettings::load(Ovixfmdb::DBSettings::configFile(), db, why)) return fail(why, toLog);
  if (db.url.compare(0, 7, "sqlite:") != 0 && db.url.compare(0, 13, "postgresql://") != 0 &&
      db.url.compare(0, 11, "postgres://") != 0) {
    return fail(Ovixfmdb::DBSettings::configFile() + ": DB_URL=" + shownUrl(db.url) +
                    ": unknown scheme (expected sqlite: or postgresql://)",
                toLog);
  }
  // The check ends before the database is opened or the address bound: it covers what the settings
  // say, not whether the database answers or the port is free.
  if (checkOnly) {
    std::printf("fm_alarmd: the configuration of %s is valid (listening on %s, database %s)\n", root.c_str(),
                fmalarm::listenText(settings.listen).c_str(), shownUrl(db.url).c_str());
    return 0;
  }

  // Before any thread starts: they all inherit the mask, and main takes the signals.
  sigset_t mask;
  // Blocked signals stay pending until sigtimedwait below takes them. In a thread that did not
  // block them, their default action would end the process without the orderly stop.
  sigemptyset(&mask);
  for (int s : {SIGHUP, SIGTERM, SIGINT}) sigaddset(&mask, s);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  Ovixfmdb::CDBMaintain* pool = Ovixfmdb::CDBMaintain::instance();
  if (pool->Init(settings.dbPool) != Ovixfmdb::FMDB_SUCCESS) {
    return fail("cannot open the alarm database of " + Ovixfmdb::DBSettings::configFile() + " (see the run log)", true);
  }
  // These objects hold references to one another and are destroyed in reverse order, so the
  // processor and the feed outlive the notifier threads that ask them. Keep the order of
  // declaration.
  fmalarm::ChangeFeed feed;
  fmalarm::Processor processor(settings, db, feed);
  fmalarm::NotifyManager notify(settings, db, feed,
                               {[&processor] { return processor.active(); }, [&processor] { return processor.activeFrom(); }});
  fmalarm::ApiServer api(settings, db.tablePrefix, processor, feed, &notify);
  // Bound before any of the service's threads starts, so an address in use ends the start with
  // nothing to wind down but the pool.
  if (!api.bind(why)) return fail(why, true);
  // The registrations are in place before the first commit, which keeps what they were not given.
  notify.load();
  notify.start();
  processor.setNotifyFloor([&notify] { return notify.floor(); });
  processor.start();
  api.start();
  // With port 0 the system picks the port, so the log line takes it from the bound server and not
  // from the settings.
  fmalarm::ListenAddress bound = settings.listen;
  bound.port = api.port();
  fmalarm::logLine(1, "listening on " + fmalarm::listenText(bound), true);
  // Readiness does not wait for the lock: a standby counts as started too, or systemd would hold
  // its start until the active one ends.
  sd_notify(0, "READY=1\nSTATUS=started, waiting for the lock");

  std::uint64_t watchdogUsec = 0;
  // Zero or a negative result means no watchdog is asked for or the question failed; 0 then turns
  // the pings off below.
  if (sd_watchdog_enabled(0, &watchdogUsec) <= 0) watchdogUsec = 0;
  bool wasActive = false;
  for (;;) {
    timespec wait{1, 0};
    // The loop has to come round at least twice per watchdog period. A period of 1000000 us gives
    // a wait of 500000000 ns; from 2 s on, the wait of one second is short enough. The test also
    // keeps tv_nsec below one second, as sigtimedwait requires.
    if (watchdogUsec > 0 && watchdogUsec / 2 < 1000000) {
      wait.tv_sec = 0;
      wait.tv_nsec = static_cast<long>(watchdogUsec / 2 * 1000);
    }
    // A timeout returns -1, which matches none of the signals, so the state check and the ping
    // below run on every pass.
    const int sig = sigtimedwait(&mask, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGHUP) {
      std::string reopenWhy;
      // A run log that cannot be reopened does not keep the configuration from being read again.
      if (!ovix_debug::reopenLogFile(reopenWhy)) fmalarm::logLine(1, "cannot reopen the run log: " + reopenWhy, true);
      processor.reloadConfig();
    }
    const bool active = processor.active();
    if (active != wasActive) {
      sd_notify(0, active ? "STATUS=active" : "STATUS=standby");
      wasActive = active;
    }
    // From the main loop: a hung main loop stops the pings; the processing thread reports its
    // own trouble in the run log and the metrics.
    if (watchdogUsec > 0) sd_notify(0, "WATCHDOG=1");
  }
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
  fmalarm::logLine(1, "stopping", true);
  // The reverse of the start: requests end first, then the plug-in threads, which ask the
  // processor for its role, then the processor, and the database pool last.
  api.stop();
  notify.stop();
  processor.stop();
  pool->Shutdown();
  fmalarm::logLine(1, "stopped", true);
  return 0;
}
