// Settings of the receiver: <root>etc/conf/trapreceiver.cfg (KEY=VALUE lines, '#' comments; the
// first line of a key counts). settingKeys() is the one definition of every key: its kind and
// check, its default, its meaning and whether a reload applies it. checkConfiguration() reads
// and checks everything a start needs; --check-config and the start both run it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fmrecv {

// One member per key of settingKeys(), named there; a default-made object holds every key's
// default. `port` is no key: --port, or NMReceiveTrapPort of vok.cfg.
struct ReceiverSettings {
  ReceiverSettings();

  std::string bindAddress;   // BIND_ADDRESS
  int port = 0;
  int receiveBufferBytes;    // RCVBUF_BYTES
  int statsIntervalSeconds;  // STATS_INTERVAL_S
  std::string communities;   // COMMUNITIES
  std::string reloadScript;  // RELOAD_SCRIPT
  int alarmLogLevel;         // ALARM_LOG_LEVEL
  int logLinesPerSecond;     // LOG_LINES_PER_S
  std::string metricsListen;  // METRICS_LISTEN
  std::string listen;         // LISTEN
  std::string v1DeviceAddress;   // V1_DEVICE_ADDRESS: "source" or "agent"
  std::string minSecurityLevel;  // MIN_SECURITY_LEVEL, spelt as in the table's choices
  std::string engineId;          // ENGINE_ID
  int receiveWorkers;            // RECEIVE_WORKERS
  std::string receiverId;        // RECEIVER_ID
  int spoolSyncMs;               // SPOOL_SYNC_MS
  std::uint64_t spoolMaxBytes;   // SPOOL_MAX_BYTES
  std::string journal;           // JOURNAL: "on" or "off"
  int deliveryConnections;       // DELIVERY_CONNECTIONS
  int deviceRefreshSeconds;      // DEVICE_REFRESH_S
  std::string trapLog;           // TRAP_LOG: "unmatched", "all" or "off"
};

// How a key's value is read and checked.
enum class SettingKind {
  Number,          // decimal integer within [low, high]
  Bytes,           // decimal byte count within [low, high]
  Choice,          // one of `choices` (any letter case; kept as the table spells it)
  Address,         // numeric IPv4 or IPv6 address
  Listeners,       // LISTEN entries (parseListen); empty: the bind address and the trap port
  MetricsAddress,  // IPv4:port or [IPv6]:port (parseListenAddress); empty: off
  EngineId,        // hexadecimal, 5 to 32 bytes (parseEngineId); empty: made once, kept
  Identity,        // 1 to 64 letters, digits, '.', '_', '-'; empty: made once, kept
  List,            // comma-separated items, at least one
  Text,            // any text, also empty
};

// What SIGHUP does with a changed value.
enum class OnReload {
  Applies,    // taken over by the running receiver
  NextStart,  // logged "KEY changed: takes effect at the next start"; the running value stays
};

// One key of trapreceiver.cfg.
struct SettingKey {
  const char* name;
  SettingKind kind;
  const char* defaultValue;  // as the file would state it
  OnReload onReload;
  const char* meaning;       // one line of the README's settings table (Markdown)
  long long low = 0, high = 0;       // Number, Bytes
  const char* choices = nullptr;     // Choice: the allowed texts, '|'-separated
  const char* whenEmpty = nullptr;   // what an empty value means, for the kinds that take one
  int ReceiverSettings::*number = nullptr;            // Number
  std::uint64_t ReceiverSettings::*bytes = nullptr;   // Bytes
  std::string ReceiverSettings::*text = nullptr;      // the other kinds
};

const std::vector<SettingKey>& settingKeys();
const SettingKey* findSettingKey(const std::string& name);

// Checks `value` as `key` reads it and stores it in `out`; false with `why` (naming neither file
// nor key) and `out` unchanged.
bool applySetting(const SettingKey& key, const std::string& value, ReceiverSettings& out, std::string& why);
// The value of `key` in `settings`, as the file would state it.
std::string settingText(const SettingKey& key, const ReceiverSettings& settings);

// A reload's settings: every key of `fresh` (read again) that applies on reload is taken over into
// `running`; returns the names of the keys that take a restart and changed (`running` keeps
// them).
std::vector<std::string> takeReloadable(const ReceiverSettings& fresh, ReceiverSettings& running);

// The README's table of the keys (Markdown, one row per key, with its header).
std::string settingsTableMarkdown();

// What checking found: errors stop the start, warnings are reported and ignored. Each text
// names the file (or the command-line option), and the key or line and the value where there is
// one; a pass phrase is never shown.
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

// What the command line sets over the file; empty texts and negative numbers set nothing.
struct SettingOverrides {
  std::string bindAddress;  // --bind
  std::string listen;       // --listen
  int port = 0;             // --port (0: the file's)
  int statsIntervalSeconds = -1;  // --stats
};

// trapreceiver.cfg read over `out` (loadSettingsFile), then the command line over it: what a
// reload reads again.
void readSettings(const SettingOverrides& overrides, ReceiverSettings& out, SettingsReport& report);

// Everything a start needs from the root's files, read and checked: trapreceiver.cfg key by key,
// the command line over it, the listeners and, when one of them needs it, the trap port of
// vok.cfg; fmdb.cfg (without connecting); the SNMPv3 users file (owner, mode, and every line
// made into a user by net-snmp's parser, keyed to the engine id the start would use). Opens no
// socket or database and writes no file. `out` holds the settings a start runs with.
void checkConfiguration(const SettingOverrides& overrides, ReceiverSettings& out, SettingsReport& report);

// The trap port of <root>etc/conf/vok.cfg (NMReceiveTrapPort, 1..65535); false with `why`
// naming the file, key and value.
bool trapPortFromVok(int& port, std::string& why);

// Checks etc/conf/fmdb.cfg without connecting: DB_URL set, a known scheme, an existing SQLite
// file. False with `why` naming the file, key and value (a password in the URL shown as ***).
bool checkDatabaseSettings(std::string& why);

// `url` with the password of a user:password@ part replaced by ***.
std::string withoutPassword(const std::string& url);

}  // namespace fmrecv
