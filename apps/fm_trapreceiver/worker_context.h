// A receive worker's own state, made at start, passed down the receive path and used by its
// thread only: the buffers of its recvmmsg batches, its decoding buffers and the Trap it decodes
// into, the answer it builds, what dispatch keeps from one trap to the next, the sink its
// plug-ins emit into with its run-log line, its trap record, the journal batch it stages and the
// answers waiting for that batch. run()'s thread has the first one. Nothing here is shared
// between workers, and none of it is found through a thread_local: what a function of the
// receive path keeps between calls is a member of the context it is given.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_delivery.h"
#include "ber_trap_reader.h"
#include "dispatch.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapreceiver/trap_plugin.h"
#include "informs.h"
#include "trap_record.h"

namespace fmrecv {

struct WorkerContext;

// The sink a worker's plug-ins emit into: the per-alarm run-log line at ALARM_LOG_LEVEL, the
// count of what the current trap made, and the alarm staged in the worker's journal batch.
class WorkerSink : public AlarmSink {
public:
  WorkerSink(WorkerContext& context, AlarmDelivery& delivery, const std::atomic<int>& level)
      : m_context(context), m_delivery(delivery), m_level(level) {}
  void emit(const StoredAlarm& alarm) override;  // dispatch.cpp

private:
  WorkerContext& m_context;
  AlarmDelivery& m_delivery;
  const std::atomic<int>& m_level;
};

struct WorkerContext {
  // Datagrams per recvmmsg, and the room of each.
  static constexpr int kBatch = 64;
  static constexpr std::size_t kMaxDatagram = 65536;
  // Slots of a batch stand this far apart: at a power of two their starts, where the traps are,
  // would all fall in the same few cache sets and push one another out before they are decoded.
  static constexpr std::size_t kSlotStride = kMaxDatagram + 256;

  WorkerContext(AlarmDelivery& delivery, const std::atomic<int>& alarmLogLevel)
      : sink(*this, delivery, alarmLogLevel) {
    plugin.sink = &sink;
    plugin.trap = &trap;
  }
  WorkerContext(const WorkerContext&) = delete;
  WorkerContext& operator=(const WorkerContext&) = delete;

  // One recvmmsg batch, kept with the headers it last prepared: the kernel writes back only the
  // headers it filled (at most n + 1), so only those are prepared again, not the whole batch.
  struct ReceiveBatch {
    std::vector<unsigned char> buffers = std::vector<unsigned char>(static_cast<std::size_t>(kBatch) * kSlotStride);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage from[kBatch];
    int dirty = kBatch;  // headers 0..dirty-1 need preparing
  } receive;

  // Decoding, reused from datagram to datagram: the buffers refill instead of allocating.
  DecodeBuffers decode;
  Trap trap;
  std::string sourceIp;  // the sender's address text (an IPv6 one would not fit a small string)
  std::string why;
  std::vector<unsigned char> reply;  // an inform's Response or a v3 Report

  // Dispatch.
  DispatchOutcome outcome;
  TrapContext plugin;  // what the plug-ins are given, reused for its neFdn buffer
  DispatchCache lastLookup;
  WorkerSink sink;
  std::string alarmLine;      // the per-alarm run-log line, put together in place
  std::uint64_t emitted = 0;  // alarms the plug-ins emitted through `sink` so far

  TrapRecord record;  // refilled for every record: its strings keep their buffers
  AlarmDelivery::Staging staging;
  InformAnswers::Queue answers;
  // The run-log lines of the open receive batch, written together when it closes (the run log's
  // own per-thread buffer: see ovix_debug::LineBatch).
  std::optional<ovix_debug::LineBatch> lines;
};

}  // namespace fmrecv
