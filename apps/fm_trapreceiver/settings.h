// Settings of the receiver: <root>etc/conf/trapreceiver.cfg (KEY=VALUE lines); the trap port comes
// from vok.cfg (NMReceiveTrapPort) unless given on the command line.
#pragma once

#include <string>

namespace fmrecv {

struct ReceiverSettings {
  std::string bindAddress = "127.0.0.1";     // BIND_ADDRESS
  int port = 0;                              // 0: NMReceiveTrapPort of vok.cfg
  int receiveBufferBytes = 16 * 1024 * 1024; // RCVBUF_BYTES (SO_RCVBUF)
  int statsIntervalSeconds = 10;             // STATS_INTERVAL_S
  std::string communities = "public";        // COMMUNITIES: accepted communities, comma-separated
  std::string reloadScript;                  // RELOAD_SCRIPT: text given to reloadParserScript
  // LISTEN: udp:HOST:PORT, udp6:[ADDR]:PORT, ... comma-separated; empty: BIND_ADDRESS and port
  std::string listen;
  std::string v1DeviceAddress = "source";    // V1_DEVICE_ADDRESS: source | agent
  std::string minSecurityLevel = "authNoPriv";  // MIN_SECURITY_LEVEL of SNMPv3 messages
  std::string engineId;                      // ENGINE_ID: hex; empty: made once, kept under the root
  // RECEIVE_WORKERS: threads that receive, decode and dispatch, each with a socket of its own on
  // every listener (SO_REUSEPORT); 1..64
  std::string receiveWorkers = "1";

  static ReceiverSettings load();
};

}  // namespace fmrecv
