// Answers to informs: the SNMPv2c Response built from the received message, the window in which a
// retransmitted inform is answered again but not dispatched again, and the answers a receive
// worker queues for its batch, sent once what their informs made is durable.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "alarm_delivery.h"
#include "counters.h"
#include "fm_apps/mutex.h"

namespace fmrecv {

// The Response to an SNMPv2c InformRequest: version, community, request-id and the bindings as
// received, error-status and error-index 0. False when `message` is no well-formed v2c inform
// (nothing read outside it).
bool buildV2cInformResponse(const unsigned char* message, std::size_t length, std::vector<unsigned char>& out);

// Informs seen in the last `window`, keyed by sender (address and port), request-id and (v3)
// engine and user.
class InformWindow {
public:
  using Clock = std::chrono::steady_clock;
  explicit InformWindow(Clock::duration window = std::chrono::seconds(60), std::size_t maxEntries = 100000);

  enum Seen { New, Retransmission };
  // Records the inform and says whether it was seen within the window. `answered` tells the
  // caller of a retransmission whether the first one was answered (its alarms are durable).
  Seen note(const std::string& key, Clock::time_point now, bool& answered);
  // The inform was answered: its alarms are durable.
  void markAnswered(const std::string& key);
  // Forgets the inform, so that a retransmission is dispatched again (what its first copy made
  // was not kept).
  void forget(const std::string& key);
  // An inform answered before a restart, at `at`: answered again, not dispatched again, until
  // its window ends. Called oldest first, before any note().
  void restore(const std::string& key, Clock::time_point at);
  std::size_t size() const { return m_seen.size(); }

  // The sender is its address and its port: a retransmission comes from the socket that sent
  // the inform, and two senders behind one address (processes of one host, devices behind NAT)
  // may well pick the same request-id. The key begins with the address, up to a NUL.
  static std::string key(const std::string& source, long requestId, const std::string& engine,
                         const std::string& user, unsigned port = 0);

private:
  void expire(Clock::time_point now);

  struct Entry {
    Clock::time_point at;
    bool answered = false;
  };
  Clock::duration m_window;
  std::size_t m_max;
  std::unordered_map<std::string, Entry> m_seen;
  std::deque<std::pair<Clock::time_point, std::string>> m_order;  // oldest first
};

// Where the answer to a datagram goes: the socket it came in on and the sender.
struct ReplyTo {
  int fd = -1;
  const sockaddr_storage* address = nullptr;
  socklen_t length = 0;
  const std::string* listener = nullptr;  // the listener's name ("udp:127.0.0.1:162") for trap records
};
// The sender's port, 0 when there is none.
unsigned senderPort(const ReplyTo* to);

// The answers of the receive workers (inform Responses, SNMPv3 Reports) and the retransmission
// window of informs, which the workers share.
class InformAnswers {
public:
  InformAnswers(ReceiveCounters& counters, AlarmDelivery& delivery) : m_counters(counters), m_delivery(delivery) {}

  // What a worker queues for its batch (in its WorkerContext). Slots are refilled, so a queue
  // once grown allocates nothing for the bytes of later answers.
  struct Answer {
    int fd = -1;
    sockaddr_storage to{};
    socklen_t toLength = 0;
    std::vector<unsigned char> bytes;
    std::string key;            // the inform's key; empty for a Report, which answers no inform
    bool needsDurable = false;  // sent only after what the inform made is durable
    long group = -1;  // the inform's products (AlarmDelivery::beginGroup), -1 for a retransmission or a report
  };
  struct Queue {
    std::vector<Answer> answers;  // answers[0..count) are queued
    std::size_t count = 0;
    std::vector<std::string> notKept;  // send()'s: keys of informs whose products were refused
  };

  // A new inform, or a retransmission of one within the window: then its answer is queued at
  // once (sent after durability when the first was not answered yet) and it is not dispatched.
  bool isRetransmission(Queue& queue, const ReplyTo* to, const std::vector<unsigned char>& reply,
                        const std::string& key);
  void queue(Queue& queue, const ReplyTo* to, const std::vector<unsigned char>& bytes, const std::string& key,
             bool needsDurable, long group = -1);
  // Sends what `queue` holds: the answers of informs that made nothing at once, the others after
  // one makeDurable() for them all; an inform whose products the journal refused is forgotten by
  // the window and not answered, so that its retransmission is dispatched again. `staging`: the
  // worker's, whose Batch closed last (it tells which groups were kept).
  void send(Queue& queue, const AlarmDelivery::Staging& staging);
  // The keys of informs kept before a restart, answered again within their window.
  void restore(const std::vector<std::pair<std::string, std::int64_t>>& keys);

private:
  ReceiveCounters& m_counters;
  AlarmDelivery& m_delivery;
  fmapp::Mutex m_lock;  // the workers share the window
  InformWindow m_window FM_GUARDED_BY(m_lock){kInformWindow};
};

}  // namespace fmrecv
