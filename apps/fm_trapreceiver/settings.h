// Settings of the receiver: <root>etc/conf/trapreceiver.cfg (KEY=VALUE lines, '#' comments; the
// first line of a key counts). Every key is described by one row of settingKeys(); the trap
// port comes from vok.cfg (NMReceiveTrapPort) unless given on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fmrecv {

struct ReceiverSettings {
  std::string bindAddress = "127.0.0.1";     // BIND_ADDRESS
  int port = 0;                              // 0: NMReceiveTrapPort of vok.cfg
  int receiveBufferBytes = 16 * 1024 * 1024; // RCVBUF_BYTES (SO_RCVBUF)
  int statsIntervalSeconds = 10;             // STATS_INTERVAL_S
  std::string communities = "public";        // COMMUNITIES: accepted communities, comma-separated
  std::string reloadScript;                  // RELOAD_SCRIPT: text given to reloadParserScript
  int alarmLogLevel = 3;                     // ALARM_LOG_LEVEL: run-log level of per-alarm lines, 0 off
  int logLinesPerSecond = 10;                // LOG_LINES_PER_S: repeated lines per reason, 0 unlimited
  std::string metricsListen;                 // METRICS_LISTEN: address:port of /metrics; empty: off
  // LISTEN: udp:HOST:PORT, udp6:[ADDR]:PORT, ... comma-separated; empty: BIND_ADDRESS and port
  std::string listen;
  std::string v1DeviceAddress = "source";    // V1_DEVICE_ADDRESS: source | agent
  std::string minSecurityLevel = "authNoPriv";  // MIN_SECURITY_LEVEL of SNMPv3 messages
  std::string engineId;                      // ENGINE_ID: hex; empty: made once, kept under the root
  // RECEIVE_WORKERS: threads that receive, decode and dispatch, each with a socket of its own on
  // every listener (SO_REUSEPORT); 1..64
  int receiveWorkers = 1;
  std::string receiverId;                    // RECEIVER_ID: "" = the id kept in the spool directory
  int spoolSyncMs = 10;                      // SPOOL_SYNC_MS: longest time between journal commits
  std::uint64_t spoolMaxBytes = 1ull << 30;  // SPOOL_MAX_BYTES: bound of the journal's alarms
  std::string journal = "on";                // JOURNAL: "off" holds alarms in memory only (measurements)
  // DEVICE_REFRESH_S: seconds between two reads of the device snapshot; 0: at start and SIGHUP only
  int deviceRefreshSeconds = 60;

  // Defaults overlaid with every valid value of the file; problems are not reported.
  static ReceiverSettings load();
};

// How a key's value is read and checked.
enum class SettingKind {
  Number,   // decimal integer within [low, high]
  Text,     // any text, also empty
  List,     // comma-separated items, at least one
  Address,  // numeric IPv4 or IPv6 address
  Bytes,    // decimal byte count within [low, high]
  Choice,   // one of the texts of `choices`
};

// One key of trapreceiver.cfg. A new key is one row of settingKeys() and one member above.
struct SettingKey {
  const char* name;
  SettingKind kind;
  long long low, high;                 // Number only
  int ReceiverSettings::*number;       // Number
  std::string ReceiverSettings::*text; // the other kinds
  const char* meaning;
  std::uint64_t ReceiverSettings::*bytes = nullptr;  // Bytes
  const char* choices = nullptr;                     // Choice: the allowed texts, '|'-separated
};

const std::vector<SettingKey>& settingKeys();

// What checking a file found: errors stop the start, warnings are reported and ignored. Each
// text names the file, and the key and value where there is one.
struct SettingsReport {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  bool ok() const { return errors.empty(); }
};

// Reads `file` over `out` (which keeps its values for keys that are absent or wrong). A missing
// file is no error: every key keeps its default.
void loadSettingsFile(const std::string& file, ReceiverSettings& out, SettingsReport& report);
// <root>etc/conf/trapreceiver.cfg; "" without an install root.
std::string settingsFile();

// The trap port of <root>etc/conf/vok.cfg (NMReceiveTrapPort, 1..65535); false with `why`
// naming the file, key and value.
bool trapPortFromVok(int& port, std::string& why);

// Checks etc/conf/fmdb.cfg without connecting: DB_URL set, a known scheme, an existing SQLite
// file. False with `why` naming the file, key and value (a password in the URL shown as ***).
bool checkDatabaseSettings(std::string& why);

// `url` with the password of a user:password@ part replaced by ***.
std::string withoutPassword(const std::string& url);

}  // namespace fmrecv
