// Answers to informs: the SNMPv2c Response built from the received message, and the window in
// which a retransmitted inform is answered again but not dispatched again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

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

}  // namespace fmrecv
