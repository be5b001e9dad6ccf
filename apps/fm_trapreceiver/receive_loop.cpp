// The receive loop: the listeners' sockets, datagrams read in recvmmsg batches into a worker's
// buffers, the worker threads beyond run()'s own, and one datagram's road through the stages
// (decode, sender check, dispatch, trap record, the inform's answer).
#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "fm_apps/run_log.h"
#include "log_limit.h"
#include "receiver.h"
#include "trap_decoder.h"

namespace fmrecv {

using fmapp::runLog;

namespace {

// Batches one turn of the loop takes before it looks at signals again: a storm that fills the
// socket faster than it is read must not keep SIGUSR1, SIGHUP or SIGTERM waiting.
constexpr int kBatchesPerTurn = 16;
// After a batch that did not fill: traps keep coming but slower than they are read, so the next
// wake-up waits this long for more of them. One wake-up, one poll and one recvmmsg then serve
// many traps instead of one each; the socket buffer holds what arrives meanwhile.
constexpr auto kGatherPause = std::chrono::microseconds(500);

}  // namespace

void Receiver::pauseAfterShortBatch(int got) {
  if (got > 0 && got < WorkerContext::kBatch) std::this_thread::sleep_for(kGatherPause);
}

bool Receiver::openSockets(std::string& why) {
  std::vector<ListenAddress> addresses;
  if (!listenAddresses(m_settings.listen, m_settings.bindAddress, addresses, why)) return false;
  if (!openListeners(addresses, m_settings.port, m_settings.receiveBufferBytes, m_listeners, why, m_workers > 1)) {
    return false;
  }
  // The other workers' sockets bind where the first ones did (the port chosen for port 0 too).
  std::vector<ListenAddress> bound;
  for (const Listener& l : m_listeners) {
    bound.push_back(l.address);
    bound.back().port = l.boundPort;
  }
  m_workerListeners.resize(static_cast<std::size_t>(m_workers - 1));
  for (auto& copies : m_workerListeners) {
    if (!openListeners(bound, m_settings.port, m_settings.receiveBufferBytes, copies, why, true)) return false;
  }
  // Each socket's name, for the trap records of what comes in on it.
  auto name = [](const Listener& l) {
    ListenAddress where = l.address;
    where.port = l.boundPort;
    return where.text();
  };
  for (const Listener& l : m_listeners) m_listenerNames[l.fd] = name(l);
  for (const auto& copies : m_workerListeners) {
    for (const Listener& l : copies) m_listenerNames[l.fd] = name(l);
  }
  for (const Listener& l : m_listeners) {
    runLog().RunLog(1, "fm_trapreceiver: listening on %s, receive buffer %d bytes, %zu plug-ins, %d workers",
                    name(l).c_str(), receiveBufferBytes(l.fd), m_pluginSet->plugins.size(), m_workers);
  }
  warnShortReceiveBuffer();
  return true;
}

void Receiver::warnShortReceiveBuffer() {
  for (const Listener& l : m_listeners) {
    const std::string text = receiveBufferShortfall(l, m_settings.receiveBufferBytes);
    if (text.empty()) continue;
    runLog().RunLog(1, "fm_trapreceiver: warning: %s", text.c_str());
    std::fprintf(stderr, "fm_trapreceiver: warning: %s\n", text.c_str());
    return;  // one limit holds for every socket
  }
}

const std::string* Receiver::listenerName(int fd) const {
  auto it = m_listenerNames.find(fd);
  return it != m_listenerNames.end() ? &it->second : nullptr;
}

void Receiver::noteMalformed(const std::string& sourceIp, std::size_t length, const std::string& why) {
  ++m_counters[Counter::Malformed];
  if (logLimit().admit(LogReason::Malformed)) {
    runLog().RunLog(2, "fm_trapreceiver: malformed datagram from %s (%zu bytes): %s", sourceIp.c_str(), length,
                    why.c_str());
  }
}

void Receiver::handleDatagram(const unsigned char* data, std::size_t length, const std::string& sourceIp,
                              const ReplyTo* replyTo) {
  handleDatagram(*m_contexts.front(), data, length, sourceIp, replyTo);
}

void Receiver::sendAnswers() {
  WorkerContext& own = *m_contexts.front();
  m_answers.send(own.answers, own.staging);
}

void Receiver::handleDatagram(WorkerContext& w, const unsigned char* data, std::size_t length,
                              const std::string& sourceIp, const ReplyTo* replyTo) {
  ++m_counters[Counter::Received];
  Trap& trap = w.trap;
  if (snmpVersion(data, length) == 3) {
    switch (m_senders.checkV3(data, length, sourceIp, trap, w.reply, w.why, w.decode.scratch)) {
      case Usm::Accepted:
        break;
      case Usm::Report:
        ++m_counters[Counter::V3Reports];
        m_answers.queue(w.answers, replyTo, w.reply, std::string(), false);
        return;
      case Usm::Refused:  // counted and logged by the check
        if (!w.reply.empty()) {
          ++m_counters[Counter::V3Reports];
          m_answers.queue(w.answers, replyTo, w.reply, std::string(), false);
        }
        return;
      case Usm::Malformed:
        noteMalformed(sourceIp, length, w.why);
        return;
    }
  } else {
    if (!decodeTrap(data, length, sourceIp, trap, w.why, &w.decode)) {
      noteMalformed(sourceIp, length, w.why);
      return;
    }
    if (!m_senders.acceptCommunity(trap, sourceIp)) return;
    if (trap.pduKind == Trap::Inform && !buildV2cInformResponse(data, length, w.reply)) {
      noteMalformed(sourceIp, length, "SNMPv2c inform that cannot be answered");
      return;
    }
  }
  // What one datagram makes goes to the journal with the worker's batch (a Batch of this call's
  // own when the loop has none open).
  AlarmDelivery::Batch staged(m_delivery, w.staging);
  if (trap.pduKind != Trap::Inform) {
    ++m_counters[Counter::Traps];
    if (m_trapLog.load(std::memory_order_relaxed) != TrapLog::All) {
      dispatch(w);
      keepRecord(w, replyTo);
      return;
    }
    // Its alarms and its record together, so that the record's JournalSeq follows theirs.
    m_delivery.beginGroup(w.staging);
    dispatch(w);
    keepRecord(w, replyTo);
    m_delivery.endGroup(w.staging, nullptr);
    return;
  }
  const std::string key =
      InformWindow::key(sourceIp, trap.requestId, trap.contextEngineId, trap.securityName, senderPort(replyTo));
  if (m_answers.isRetransmission(w.answers, replyTo, w.reply, key)) return;
  ++m_counters[Counter::Informs];
  // What the inform makes goes into the journal as one group with its key, so that the answer
  // knows whether it was kept.
  const long group = m_delivery.beginGroup(w.staging);
  dispatch(w);
  keepRecord(w, replyTo);
  m_delivery.endGroup(w.staging, &key);
  m_answers.queue(w.answers, replyTo, w.reply, key, true, group);
}

void Receiver::keepRecord(WorkerContext& w, const ReplyTo* replyTo) {
  if (!wantsRecord(m_trapLog.load(std::memory_order_relaxed), w.outcome)) return;
  fillTrapRecord(w.trap, w.outcome, replyTo != nullptr ? replyTo->listener : nullptr, senderPort(replyTo), w.record);
  m_senders.principal(w.trap, w.record.principal);
  m_delivery.stage(w.staging, w.record);
}

int Receiver::drainSocket(WorkerContext& w, Listener& listener, bool untilEmpty) {
  WorkerContext::ReceiveBatch& batch = w.receive;
  constexpr int kBatch = WorkerContext::kBatch;
  mmsghdr* const msgs = batch.msgs;
  iovec* const iovs = batch.iovs;
  sockaddr_storage* const from = batch.from;
  // What the full receive buffer dropped since the last look: once per call, not a control
  // message with every datagram.
  std::uint32_t memory[SK_MEMINFO_VARS] = {};
  socklen_t memoryLength = sizeof memory;
  if (::getsockopt(listener.fd, SOL_SOCKET, SO_MEMINFO, memory, &memoryLength) == 0 &&
      memoryLength > SK_MEMINFO_DROPS * sizeof memory[0]) {
    const std::uint32_t drops = memory[SK_MEMINFO_DROPS];
    if (drops > listener.kernelDrops) m_counters[Counter::DroppedReceiveBuffer] += drops - listener.kernelDrops;
    listener.kernelDrops = drops;
  }
  const std::string* const name = listenerName(listener.fd);
  int received = 0;
  for (int turn = 1;; ++turn) {
    for (int i = 0; i < batch.dirty; ++i) {
      iovs[i].iov_base = batch.buffers.data() + static_cast<std::size_t>(i) * WorkerContext::kSlotStride;
      iovs[i].iov_len = WorkerContext::kMaxDatagram;
      std::memset(&msgs[i], 0, sizeof msgs[i]);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    const int n = ::recvmmsg(listener.fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    batch.dirty = n <= 0 ? 1 : (n < kBatch ? n + 1 : kBatch);
    if (n <= 0) return received;
    received += n;
    {
      // The batch's alarms go to the journal together, its run-log lines to the file together.
      AlarmDelivery::Batch staged(m_delivery, w.staging);
      w.lines.emplace();
      for (int i = 0; i < n; ++i) {
        char text[INET6_ADDRSTRLEN];
        addressText(from[i], text, sizeof text);
        w.sourceIp.assign(text);
        const std::size_t len = msgs[i].msg_len;
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) {
          ++m_counters[Counter::Received];
          ++m_counters[Counter::Malformed];
          continue;
        }
        const ReplyTo to{listener.fd, &from[i], msgs[i].msg_hdr.msg_namelen, name};
        handleDatagram(w, static_cast<const unsigned char*>(iovs[i].iov_base), len, w.sourceIp, &to);
      }
      w.lines.reset();
    }
    // Once per batch: one makeDurable() for all the informs it answers.
    m_answers.send(w.answers, w.staging);
    if (!untilEmpty && (n < kBatch || turn >= kBatchesPerTurn)) return received;
  }
}

void Receiver::drainAll() {
  WorkerContext& own = *m_contexts.front();
  for (Listener& l : m_listeners) drainSocket(own, l, true);
  for (auto& copies : m_workerListeners) {
    for (Listener& l : copies) drainSocket(own, l, true);
  }
}

void Receiver::workerLoop(WorkerContext& w, std::vector<Listener>& listeners) {
  std::vector<pollfd> fds;
  for (const Listener& l : listeners) fds.push_back({l.fd, POLLIN, 0});
  while (!m_stopWorkers) {
    const int ready = ::poll(fds.data(), fds.size(), 100);
    if (ready < 0 && errno != EINTR) {
      // What waits in these sockets is still read by the final drain at stop.
      runLog().RunLog(1, "fm_trapreceiver: receive worker stopped: poll: %s", std::strerror(errno));
      return;
    }
    if (ready <= 0) continue;
    // A reload waiting for the tables gets them before this worker's next batch.
    while (m_pauseWanted && !m_stopWorkers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int got = 0;
    {
      std::shared_lock<std::shared_mutex> q(m_quiesce);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents & POLLIN) got += drainSocket(w, listeners[i], false);
      }
    }
    pauseAfterShortBatch(got);
  }
}

void Receiver::startWorkers() {
  m_stopWorkers = false;
  for (std::size_t k = 0; k < m_workerListeners.size(); ++k) {
    WorkerContext& context = *m_contexts[k + 1];
    std::vector<Listener>& copies = m_workerListeners[k];
    m_workerThreads.emplace_back([this, &context, &copies] { workerLoop(context, copies); });
    const std::string name = "fm_recv_w" + std::to_string(k + 1);
    pthread_setname_np(m_workerThreads.back().native_handle(), name.c_str());
  }
}

void Receiver::stopWorkers() {
  m_stopWorkers = true;
  for (std::thread& t : m_workerThreads) t.join();
  m_workerThreads.clear();
}

}  // namespace fmrecv
