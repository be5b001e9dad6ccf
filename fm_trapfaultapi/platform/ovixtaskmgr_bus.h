// Task-manager services: command messages between processes and hosts over NATS.
//
// With BUS_URL in <root>etc/conf/settings.cfg, OvixAppMgr delivers every message through a NATS
// server (core NATS, or JetStream with BUS_DURABLE=on) to the process it names, wherever that runs;
// without it, delivery stays inside the process. This header holds what programs need beside
// that: the bus settings and their check, the subjects of destinations, the connection layer other
// NATS users of the server share (one authenticated, TLS-capable connection with reconnects and
// JetStream), the wire form of a message, and the bus counters for a metrics endpoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fm_trapfaultapi/platform/export.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr_message.h"

// libnats' own types, so that this header does not need <nats/nats.h>.
typedef struct __natsConnection natsConnection;
typedef struct __jsCtx jsCtx;

namespace ovix_bus {

// ---- Settings ----

// The bus keys of settings.cfg. Defaults apply to keys that are absent.
struct BusSettings {
  std::vector<std::string> urls;          // BUS_URL: nats://host:port or tls://host:port, comma-separated
  std::string credentialsFile;            // BUS_CREDENTIALS: owner-only file with the user's secret
  std::string caFile;                     // BUS_CA_FILE: CA certificates the server's TLS certificate is checked against
  std::string certFile, keyFile;          // BUS_TLS_CERT, BUS_TLS_KEY: client certificate (optional)
  // BUS_TLS_SERVER_NAME: the name the servers' certificates must carry; default: the host of
  // BUS_URL when all its servers name one host
  std::string tlsServerName;
  std::string prefix = "fm";              // BUS_PREFIX: first subject token
  bool durable = false;                   // BUS_DURABLE=on: JetStream streams and durable consumers
  int replicas = 1;                       // BUS_REPLICAS: copies of each stream in a cluster (1..5)
  std::size_t queueMax = 100000;          // BUS_QUEUE_MAX: messages held while the bus is unreachable
  std::size_t queueMaxBytes = 64u << 20;  // BUS_QUEUE_MAX_BYTES: their bytes
  std::size_t maxMessageBytes = 1u << 20; // BUS_MAX_MESSAGE_BYTES: header + data of one message
  std::size_t receiveQueueMax = 100000;   // BUS_RECEIVE_QUEUE_MAX: messages a mailbox holds unread
  int ackWaitSeconds = 30;                // BUS_ACK_WAIT_S: a durable message not acknowledged by then is sent again
  int sendTimeoutMs = 5000;               // BUS_SEND_TIMEOUT_MS: how long OvixOutSendMsg waits for an answer
  int64_t keepSeconds = 7 * 86400;        // BUS_KEEP_S: longest a stream keeps a message nobody took
  int64_t streamMaxBytes = 1ll << 30;     // BUS_STREAM_MAX_BYTES: bound of each destination's stream
  // Not a setting: the subject prefix of this connection's reply subjects (empty: "_INBOX"), so
  // that a server's permissions can give each user its own. The task manager takes
  // "_INBOX.<BUS_PREFIX>.<process id>".
  std::string inboxPrefix;
};

// Reads the bus keys of the settings file `file`. `enabled` is false when BUS_URL is absent or
// empty (every other key is then ignored). False with `why` ("BUS_URL=...: reason", naming the
// key and its value; never a secret) for a value that is not allowed; relative paths are taken
// from the install root.
OVIX_API bool readBusSettings(const std::string& file, BusSettings& out, bool& enabled, std::string& why);

// The secret a connection authenticates with, read from BUS_CREDENTIALS: either
//   BUS_USER=<name> and BUS_PASSWORD=<password>, or
//   BUS_NKEY_SEED=<user seed, "SU..."> (the public key is derived from it).
// The file must be a regular file (no link) owned by the calling user, without group or other
// permission bits. Never logged or printed.
struct Credentials {
  std::string user, password;
  std::string nkeySeed, nkeyPublic;
};
OVIX_API bool readCredentials(const std::string& path, Credentials& out, std::string& why);

// A new user NKey: `seed` (keep secret, "SU...") and `publicKey` ("U...", for the server's
// configuration). False when no random bytes could be had.
OVIX_API bool makeUserNKey(std::string& seed, std::string& publicKey);
// The public key of a user seed; false when `seed` is not one.
OVIX_API bool nkeyPublicFromSeed(const std::string& seed, std::string& publicKey);

// ---- Destinations ----
//
// Subject of a message: <prefix>.<dstProcId>.<i|q>.<dstDeskId>.<dstProcHandle>.<srcProcId>.<srcDeskId>
//   sendMode 1 (broadcast): "i", handle 0: every running instance of dstProcId, on desk dstDeskId
//     or, with dstDeskId 0, on every desk; dstProcHandle is not used.
//   any other send mode (6 and 7 are the direct ones) with dstProcHandle != 0: "i": the instance
//     of dstProcId with that handle, on desk dstDeskId (0: whichever desk it runs on).
//   any other send mode with dstProcHandle 0: "q": one instance of dstProcId (a queue group), on
//     desk dstDeskId (0: on any desk).
// sendTarget, optA and optB do not route: they reach the receiving process in the header. The
// two source tokens let the server's permissions decide who may send as which process.
struct Route {
  uint16_t dstProcId = 0;
  bool queue = false;  // "q": one instance of the group; else "i": every instance that matches
  uint16_t dstDeskId = 0;
  uint16_t dstProcHandle = 0;
};
OVIX_API Route routeOf(const CmdMSG& msg);
OVIX_API std::string subjectOf(const std::string& prefix, const Route& route, uint16_t srcProcId, uint16_t srcDeskId);
// Splits a subject made by subjectOf; false for any other text.
OVIX_API bool parseSubject(const std::string& prefix, const std::string& subject, Route& route, uint16_t& srcProcId,
                           uint16_t& srcDeskId);

// Reasons a message is dropped; each has a counter (dropped by reason).
enum class DropReason : int {
  QueueFull = 0,      // the bounded queue for an unreachable bus was full (sending side)
  TooLarge,           // header + data above BUS_MAX_MESSAGE_BYTES or the server's limit
  NoDestination,      // no process receives the destination (durable: no stream; asked: no responder)
  Refused,            // the bus or the receiving process refused it
  Unanswered,         // OvixOutSendMsg got no answer in BUS_SEND_TIMEOUT_MS
  BusUnusable,        // bad bus settings or credentials, or a connection the server closed
  Malformed,          // received: not a message of ours (see decodeWire)
  Impostor,           // received: the envelope names another sender than the subject allows
  ReceiveQueueFull,   // received: the mailbox held BUS_RECEIVE_QUEUE_MAX unread messages
  Count
};
OVIX_API const char* dropReasonName(DropReason reason);  // "queue_full", "too_large", ...

// ---- Wire form ----
//
// Payload: the 50 header bytes exactly as the message holds them (little-endian fields at their
// offsets), then the first min(dataLen, capacity) bytes of the data area. NATS headers carry the
// envelope: "Ovix-Version" (kWireVersion), "Ovix-From" (<procId>.<deskId>.<procHandle> of the
// sending process), "Nats-Msg-Id" (unique per message, across restarts), and when they apply
// "Ovix-Session-End: 1", "Ovix-Origin: client" with "Ovix-Source-Address" (a client's request
// passed on) or "Ovix-Origin: unverified" (passed on from an unauthenticated bus), "Ovix-Cred-Scheme"
// and "Ovix-Token".
constexpr int kWireVersion = 1;

struct WireEnvelope {
  int version = 0;
  uint16_t fromProcId = 0, fromDeskId = 0, fromProcHandle = 0;
  std::string msgId;
  bool sessionEnd = false;
  bool fromClient = false;
  bool unverified = false;
  std::string sourceAddress;
  std::string credScheme, credential;  // the credential is a secret
};

// Looks a NATS header up by key: null when absent.
using HeaderLookup = std::function<const char*(const char* key)>;

// Reads a received message: its subject, payload and headers. A new message (owned by the caller)
// with `env` filled, or null with `why` when it does not parse: an unknown version, a payload
// shorter than the header or longer than `maxBytes`, data longer than its dataLen, a missing or
// malformed envelope field, or a subject that is not a message subject (`reason` Malformed), or
// a sender in the envelope other than the subject's (Impostor).
OVIX_API std::unique_ptr<CmdMSG> decodeWire(const std::string& prefix, const std::string& subject, const void* payload,
                                            std::size_t length, const HeaderLookup& header, std::size_t maxBytes,
                                            WireEnvelope& env, DropReason& reason, std::string& why);

// ---- The connection layer ----

// Events of a connection, called on libnats' threads.
struct ConnectionEvents {
  std::function<void(const std::string& url)> connected;  // the first connection, and every reconnection
  std::function<void()> disconnected;
  std::function<void(const std::string&)> error;  // asynchronous errors (permission refused, slow consumer)
  // The connection gave up for good (the server refused the credentials or its certificate did
  // not check out, ...): it is not tried again. Not called when its owner destroys it.
  std::function<void(const std::string& why)> closed;
};

// One NATS connection built from BusSettings: servers of BUS_URL (tried in order), credentials,
// TLS, reconnects forever (the first connection too, in the background), JetStream when asked.
// Usable from any thread; never logs a secret.
class OVIX_API Connection {
public:
  // Null with `why` when the settings or credentials cannot be used. `name` is the connection's
  // name on the server's monitoring pages. With `withJetStream`, jetStream() gives a context.
  static std::shared_ptr<Connection> open(const BusSettings& settings, const std::string& name,
                                          ConnectionEvents events, bool withJetStream, std::string& why);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  natsConnection* nats() const { return m_nc; }
  jsCtx* jetStream() const { return m_js; }
  bool isConnected() const;
  // Whether this connection authenticates (with a user's secret or a client certificate).
  bool authenticated() const { return m_authenticated; }
  // The server connected to now ("" when none).
  std::string connectedUrl() const;
  // The largest payload the server takes (0 when not known yet).
  int64_t maxPayload() const;

  struct Impl;  // the connection's callbacks and secrets, inside the component

private:
  Connection();
  natsConnection* m_nc = nullptr;
  jsCtx* m_js = nullptr;
  bool m_authenticated = false;
  std::unique_ptr<Impl> m_impl;
};

// ---- State and counters ----

struct BusCounters {
  bool enabled = false;     // BUS_URL is set
  bool durable = false;
  bool connected = false;
  uint64_t sent = 0;         // handed to the server (durable: stored in the stream)
  uint64_t received = 0;     // delivered into a mailbox
  uint64_t redelivered = 0;  // received again after a crash or a lost acknowledgement
  uint64_t duplicates = 0;   // received again although handled already, and dropped
  uint64_t queued = 0;       // waiting now for the bus to come back (gauge)
  uint64_t inFlight = 0;     // durable: sent, acknowledgement of the stream not yet in (gauge)
  uint64_t reconnects = 0;
  uint64_t dropped[static_cast<int>(DropReason::Count)] = {};
};
OVIX_API BusCounters busCounters();

// The counters as metric series, a family's series together: fm_bus_messages_sent_total,
// fm_bus_messages_received_total, fm_bus_messages_redelivered_total, fm_bus_messages_duplicate_total,
// fm_bus_messages_dropped_total{reason} (one per DropReason), fm_bus_queue_waiting,
// fm_bus_in_flight, fm_bus_reconnects_total, fm_bus_connected.
struct BusMetric {
  const char* name;
  const char* help;
  bool counter;        // else a gauge
  const char* reason;  // the label "reason", or null
  uint64_t value;
};
OVIX_API std::vector<BusMetric> busMetrics();
// The same in Prometheus' text format (for a program without a Prometheus client library; with
// prometheus-cpp, see ovixtaskmgr_bus_prometheus.h).
OVIX_API std::string busMetricsText();

// Whether delivery goes over the bus (BUS_URL set), reading the settings at the first call. When
// the settings cannot be used, `why` says so (and every message is dropped as bus_unusable).
OVIX_API bool busEnabled(std::string* why = nullptr);
// Waits up to `timeoutMs` until the bus is connected (true) or not enabled (false).
OVIX_API bool waitConnected(int timeoutMs);
// Waits up to `timeoutMs` until the bus is connected and every open mailbox receives from it (its
// subscriptions known to the server; durable: its stream and consumers in place), so that a
// message sent from now on reaches it. False on time-out, or when the bus is not enabled.
OVIX_API bool waitReady(int timeoutMs);
// Waits up to `timeoutMs` until every message handed over so far has left this process (durable:
// its stream acknowledged it); true when nothing waits.
OVIX_API bool flush(int timeoutMs);

// The sender of a received message as its connection proved it; false for a message that did not
// come over the bus.
OVIX_API bool senderOf(const CmdMSG* msg, uint16_t& procId, uint16_t& deskId, uint16_t& procHandle);
// Its message id ("" when it did not come over the bus).
OVIX_API std::string messageIdOf(const CmdMSG* msg);
// Whether it was delivered before (durable: after a crash, or once its acknowledgement was lost).
OVIX_API bool isRedelivered(const CmdMSG* msg);

}  // namespace ovix_bus
