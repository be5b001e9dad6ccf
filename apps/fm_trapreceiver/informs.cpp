// Inform answers: the v2c Response, the retransmission window, and the answers the receive
// workers queue and send once what their informs made is durable.
#include "informs.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fm_apps/run_log.h"
#include "log_limit.h"

namespace fmrecv {

namespace {

// One BER element at `at`: its tag, where its contents begin and how long they are.
struct Element {
  unsigned char tag = 0;
  std::size_t begin = 0;  // first byte of the element
  std::size_t body = 0;   // first byte of its contents
  std::size_t length = 0;
  // One past the contents, which is where a following sibling element begins.
  std::size_t end() const { return body + length; }
};

// Checks that the whole element, header and contents, lies before `limit`, and does not descend
// into it. Callers step through siblings by passing the previous element's end() as `at`. On
// false, `e` may be partly filled and must not be used.
bool readElement(const unsigned char* p, std::size_t limit, std::size_t at, Element& e) {
  if (at + 2 > limit) return false;
  e.begin = at;
  e.tag = p[at];
  std::size_t n = p[at + 1];
  at += 2;
  // Long form: the low seven bits count the length bytes that follow, so 82 01 2C means 300. A
  // count of zero (indefinite length) or above three is refused, which keeps n within 0xFFFFFF.
  if (n & 0x80) {
    const std::size_t bytes = n & 0x7F;
    if (bytes == 0 || bytes > 3 || at + bytes > limit) return false;
    n = 0;
    for (std::size_t i = 0; i < bytes; ++i) n = (n << 8) | p[at + i];
    at += bytes;
  }
  // Here at <= limit, so the subtraction cannot wrap; once this holds, end() is within `limit`
  // too.
  if (n > limit - at) return false;
  e.body = at;
  e.length = n;
  return true;
}

// Writes the shortest length form: 100 becomes 64, 200 becomes 81 C8 and 300 becomes 82 01 2C.
// Three length bytes are the most it writes, so `length` may be at most 0xFFFFFF.
void putHeader(std::vector<unsigned char>& out, unsigned char tag, std::size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
  } else if (length <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<unsigned char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length));
  } else {
    out.push_back(0x83);
    out.push_back(static_cast<unsigned char>(length >> 16));
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length));
  }
}

// Must choose the same form as putHeader for every length: the enclosing length is computed from
// this before the inner header is written.
std::size_t headerSize(std::size_t length) {
  return length < 0x80 ? 2 : length <= 0xFF ? 3 : length <= 0xFFFF ? 4 : 5;
}

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kOctets = 0x04, kInform = 0xA6, kResponse = 0xA2;

}  // namespace

// `out` is cleared first, so it is empty after a false return. Each element read is bounded by the
// end of the one that encloses it.
bool buildV2cInformResponse(const unsigned char* m, std::size_t length, std::vector<unsigned char>& out) {
  out.clear();
  if (m == nullptr) return false;
  Element msg, version, community, pdu, reqid, status, index, binds;
  if (!readElement(m, length, 0, msg) || msg.tag != kSequence) return false;
  // Later reads stop at the message's own end, not at the datagram's, so bytes trailing the
  // message are ignored.
  const std::size_t end = msg.end();
  if (!readElement(m, end, msg.body, version) || version.tag != kInteger || version.length != 1 ||
      m[version.body] != 1) {
    return false;
  }
  if (!readElement(m, end, version.end(), community) || community.tag != kOctets) return false;
  if (!readElement(m, end, community.end(), pdu) || pdu.tag != kInform) return false;
  const std::size_t pduEnd = pdu.end();
  if (!readElement(m, pduEnd, pdu.body, reqid) || reqid.tag != kInteger || reqid.length == 0 ||
      !readElement(m, pduEnd, reqid.end(), status) || status.tag != kInteger ||
      !readElement(m, pduEnd, status.end(), index) || index.tag != kInteger ||
      !readElement(m, pduEnd, index.end(), binds) || binds.tag != kSequence) {
    return false;
  }
  // A complete INTEGER 0, put in place of both error fields however long those were in the
  // request.
  static const unsigned char kZero[] = {kInteger, 0x01, 0x00};
  const std::size_t reqidSize = reqid.end() - reqid.begin, bindsSize = binds.end() - binds.begin;
  const std::size_t pduBody = reqidSize + 2 * sizeof kZero + bindsSize;
  const std::size_t head = community.end() - version.begin;  // version and community as received
  // Lengths are worked out from the inside, since each header precedes its contents. With a 6-byte
  // request-id, 30 bytes of bindings and 11 of version and community, pduBody is 6 + 6 + 30 = 42
  // and msgBody is 11 + 2 + 42 = 55.
  const std::size_t msgBody = head + headerSize(pduBody) + pduBody;
  out.reserve(headerSize(msgBody) + msgBody);
  putHeader(out, kSequence, msgBody);
  out.insert(out.end(), m + version.begin, m + community.end());
  putHeader(out, kResponse, pduBody);
  out.insert(out.end(), m + reqid.begin, m + reqid.end());
  out.insert(out.end(), kZero, kZero + sizeof kZero);
  out.insert(out.end(), kZero, kZero + sizeof kZero);
  out.insert(out.end(), m + binds.begin, m + binds.end());
  return true;
}

InformWindow::InformWindow(Clock::duration window, std::size_t maxEntries) : m_window(window), m_max(maxEntries) {}

// The NULs keep neighbouring numbers apart: port 1 with request 62 would otherwise give the same
// text as port 16 with request 2.
std::string InformWindow::key(const std::string& source, long requestId, const std::string& engine,
                              const std::string& user, unsigned port) {
  std::string k;
  k.reserve(source.size() + engine.size() + user.size() + 32);
  k.append(source).append(1, '\0').append(std::to_string(port)).append(1, '\0').append(std::to_string(requestId));
  k.append(1, '\0').append(engine).append(1, '\0').append(user);
  return k;
}

// Relies on m_order being oldest first, so it can stop at the first entry that is young enough
// while the count is within m_max. A forgotten key still has its place here, which is simply
// dropped.
void InformWindow::expire(Clock::time_point now) {
  while (!m_order.empty() && (now - m_order.front().first >= m_window || m_seen.size() > m_max)) {
    auto it = m_seen.find(m_order.front().second);
    // An entry noted again later has a newer time: only its newest place in the order removes it.
    if (it != m_seen.end() && it->second.at == m_order.front().first) m_seen.erase(it);
    m_order.pop_front();
  }
}

// Expiring first makes an inform whose window has just ended count as new. A retransmission leaves
// the recorded time alone, so repeats do not prolong the window.
InformWindow::Seen InformWindow::note(const std::string& key, Clock::time_point now, bool& answered) {
  expire(now);
  auto it = m_seen.find(key);
  if (it != m_seen.end()) {
    answered = it->second.answered;
    return Retransmission;
  }
  answered = false;
  m_seen.emplace(key, Entry{now, false});
  // The same `now` as in the map entry: expire() compares the two for equality before it erases.
  m_order.emplace_back(now, key);
  if (m_seen.size() > m_max) expire(now);
  return New;
}

// The entry may have expired or been forgotten since it was noted; then nothing is recorded.
void InformWindow::markAnswered(const std::string& key) {
  auto it = m_seen.find(key);
  if (it != m_seen.end()) it->second.answered = true;
}

void InformWindow::forget(const std::string& key) { m_seen.erase(key); }

void InformWindow::restore(const std::string& key, Clock::time_point at) {
  // A key already present keeps its first entry and gets no second place in the order.
  if (!m_seen.emplace(key, Entry{at, true}).second) return;
  m_order.emplace_back(at, key);
  if (m_seen.size() > m_max) expire(at);
}

unsigned senderPort(const ReplyTo* to) {
  if (to == nullptr || to->address == nullptr) return 0;
  if (to->address->ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(to->address)->sin_port);
  if (to->address->ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(to->address)->sin6_port);
  return 0;
}

// A false return has already recorded the key, so the caller must dispatch the inform and queue
// its answer itself. The lock covers only the shared window; `queue` is the worker's own.
bool InformAnswers::isRetransmission(Queue& queue, const ReplyTo* to, const std::vector<unsigned char>& reply,
                                     const std::string& key) {
  bool answered = false;
  {
    fmapp::Lock g(m_lock);
    if (m_window.note(key, InformWindow::Clock::now(), answered) != InformWindow::Retransmission) return false;
  }
  ++m_counters[Counter::InformsRetransmitted];
  this->queue(queue, to, reply, key, !answered);
  return true;
}

void InformAnswers::queue(Queue& queue, const ReplyTo* to, const std::vector<unsigned char>& bytes,
                          const std::string& key, bool needsDurable, long group) {
  if (to == nullptr || to->fd < 0 || to->address == nullptr || bytes.empty()) return;
  if (queue.count == queue.answers.size()) queue.answers.emplace_back();
  Answer& a = queue.answers[queue.count++];
  a.fd = to->fd;
  // Copied, so the answer does not depend on the caller's address until send(). `to->length` must
  // not exceed the size of sockaddr_storage.
  std::memcpy(&a.to, to->address, to->length);
  a.toLength = to->length;
  a.bytes.assign(bytes.begin(), bytes.end());
  a.key.assign(key);
  a.needsDurable = needsDurable;
  a.group = group;
}

void InformAnswers::send(Queue& queue, const AlarmDelivery::Staging& staging) {
  if (queue.count == 0) return;
  const auto answers = [&queue] { return std::make_pair(queue.answers.begin(), queue.answers.begin() + queue.count); };
  // An inform is answered only when all it made went into the journal; one whose products were
  // refused (journal full or failing) is not, and is forgotten, so that its retransmission is
  // dispatched again rather than answered for what was never kept. So is a retransmission of it
  // that came in the same batch.
  std::vector<std::string>& notKept = queue.notKept;
  notKept.clear();
  for (auto [a, end] = answers(); a != end; ++a) {
    // Retransmissions and reports have no group and keep the needsDurable given to queue().
    if (a->group < 0) continue;
    const AlarmDelivery::GroupResult r = AlarmDelivery::groupResult(staging, a->group);
    if (!r.kept) notKept.push_back(a->key);
    // Replaces the queued value: an inform that made no entries has nothing to wait for and goes
    // out in the first pass.
    a->needsDurable = r.entries > 0;
  }
  if (!notKept.empty()) {
    fmapp::Lock g(m_lock);
    for (const std::string& key : notKept) m_window.forget(key);
  }
  auto refused = [&](const Answer& a) {
    // Matching by key rather than group also catches a retransmission, whose group is -1.
    return !a.key.empty() && std::find(notKept.begin(), notKept.end(), a.key) != notKept.end();
  };
  for (auto [a, end] = answers(); a != end; ++a) {
    if (a->group < 0 || !refused(*a)) continue;
    ++m_counters[Counter::InformsNotKept];
    if (logLimit().admit(LogReason::InformNotKept)) {
      // The key begins with the sender's address.
      fmapp::runLog().RunLog(1,
                             "fm_trapreceiver: inform from %s not answered: what it made could not be kept in the "
                             "journal (full or failing); its retransmission is dispatched again",
                             a->key.c_str());
    }
  }
  bool waiting = false;
  // Refused answers do not count, so a batch with nothing else to wait for skips the durability
  // wait.
  for (auto [a, end] = answers(); a != end; ++a) waiting = waiting || (a->needsDurable && !refused(*a));
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      if (!waiting) break;
      if (!m_delivery.makeDurable()) {
        // Unanswered, their informs stay in the window unanswered: the sender's retransmission
        // waits for durability again instead of being dispatched twice.
        fmapp::runLog().RunLog(
            1, "fm_trapreceiver: alarms not durable: informs left unanswered for their retransmission");
        break;
      }
    }
    for (auto [a, end] = answers(); a != end; ++a) {
      if (a->needsDurable != (pass == 1) || refused(*a)) continue;
      // A full socket buffer fails the call instead of blocking the worker. A failed send is not
      // tried again here: the inform stays as it was in the window, and its retransmission queues
      // another answer.
      if (::sendto(a->fd, a->bytes.data(), a->bytes.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&a->to),
                   a->toLength) == static_cast<ssize_t>(a->bytes.size())) {
        if (!a->key.empty()) {  // a report answers no inform
          ++m_counters[Counter::InformsAnswered];
          fmapp::Lock g(m_lock);
          m_window.markAnswered(a->key);
        }
      }
    }
  }
  // Only the count is reset, so the slots keep their buffers; answers that were not sent are
  // dropped as well.
  queue.count = 0;
}

void InformAnswers::restore(const std::vector<std::pair<std::string, std::int64_t>>& keys) {
  if (keys.empty()) return;
  const long long wallNow = static_cast<long long>(std::time(nullptr));
  const auto now = InformWindow::Clock::now();
  {
    fmapp::Lock g(m_lock);
    for (const auto& [key, at] : keys) {
      // Stored times are wall clock, the window's are steady clock, so the age is carried over: a
      // key kept at 1000 and restored at 1040 is entered as 40 seconds old, leaving 20 of a
      // 60-second window. A time in the future, after the clock was set back, counts as age 0.
      m_window.restore(key, now - std::chrono::seconds(std::max(0LL, wallNow - at)));
    }
  }
  fmapp::runLog().RunLog(1, "fm_trapreceiver: %zu informs kept before the restart are answered again within their "
                            "window",
                         keys.size());
}

}  // namespace fmrecv
