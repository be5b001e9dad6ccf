// Settings of the receiver: <root>etc/conf/trapreceiver.cfg (KEY=VALUE lines); the trap port comes
// from vok.cfg (NMReceiveTrapPort) unless given on the command line.
#pragma once

#include <cstdint>
#include <string>

namespace fmrecv {

struct ReceiverSettings {
  std::string bindAddress = "127.0.0.1";     // BIND_ADDRESS
  int port = 0;                              // 0: NMReceiveTrapPort of vok.cfg
  int receiveBufferBytes = 16 * 1024 * 1024; // RCVBUF_BYTES (SO_RCVBUF)
  int statsIntervalSeconds = 10;             // STATS_INTERVAL_S
  std::string communities = "public";        // COMMUNITIES: accepted communities, comma-separated
  std::string reloadScript;                  // RELOAD_SCRIPT: text given to reloadParserScript
  std::string receiverId;                    // RECEIVER_ID: "" = the id kept in the spool directory
  int spoolSyncMs = 10;                      // SPOOL_SYNC_MS: longest time between journal commits
  std::uint64_t spoolMaxBytes = 1ull << 30;  // SPOOL_MAX_BYTES: bound of the journal's alarms
  bool journalOff = false;                   // JOURNAL=off: alarms held in memory only (measurements)
  std::string spoolError;                    // a bad SPOOL_ value, with its key: refuses the start

  static ReceiverSettings load();
};

}  // namespace fmrecv
