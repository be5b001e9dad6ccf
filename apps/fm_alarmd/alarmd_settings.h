// Settings of fm_alarmd: <root>etc/conf/alarmd.cfg, KEY=VALUE lines ("#" starts a comment,
// blanks trimmed, the first line of a key counts). A missing file means every default. An
// unknown or repeated key is a warning; a value that does not parse or is out of its range is
// an error naming the file, the key and the value.
#pragma once

#include <string>
#include <vector>

namespace fmalarm {

struct ListenAddress {
  std::string host;  // numeric IPv4 or IPv6 address
  int port = 0;      // 0: a free port, said at start
  bool ipv6 = false;
};

struct AlarmdSettings {
  ListenAddress listen{"127.0.0.1", 8163, false};  // ALARMD_LISTEN
  int batchAlarms = 10000;       // BATCH_ALARMS: stored alarms read and committed at once
  int pollMs = 100;              // POLL_MS: wait before reading again when nothing was new
  int httpThreads = 16;          // HTTP_THREADS: requests served at once
  int maxEventStreams = 8;       // MAX_EVENT_STREAMS: event streams open at once (< HTTP_THREADS)
  long long changesKept = 1000000;  // CHANGES_KEPT: rows of tbl_alarmd_change kept, 0 all
  int lockRetryMs = 1000;        // LOCK_RETRY_MS: how often a standby asks for the lock
  int dbPool = 8;                // DB_POOL: connections for queries and the operation log
  int notifyBatch = 1000;        // NOTIFY_BATCH: changes a remote-notify plug-in is offered at once
  // NOTIFY_BACKLOG_MAX: changes the log keeps beyond CHANGES_KEPT for a plug-in that has not been
  // given them, counted back from the newest; 0: no bound
  long long notifyBacklogMax = 10000000;
  int notifyRetryMaxMs = 10000;  // NOTIFY_RETRY_MAX_MS: longest pause before a failed call is made again
};

struct SettingsReport {
  std::vector<std::string> warnings;
  std::vector<std::string> errors;
  bool ok() const { return errors.empty(); }
};

// <root>etc/conf/alarmd.cfg; "" without OVIX_ROOT.
std::string alarmdSettingsFile();
// Reads `file` into `settings` (defaults for what it does not set).
void loadAlarmdSettings(const std::string& file, AlarmdSettings& settings, SettingsReport& report);
// "ADDRESS:PORT" or "[IPv6]:PORT" with a numeric address; false with `why`.
bool parseListenAddress(const std::string& text, ListenAddress& out, std::string& why);
std::string listenText(const ListenAddress& a);

}  // namespace fmalarm
