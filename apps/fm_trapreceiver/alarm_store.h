// The receiver's alarm table writer: alarms are queued by the receiving thread and written by
// one writer thread in batches (one transaction and one multi-row insert per batch).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

class AlarmStore : public AlarmSink {
public:
  // `maxQueued` bounds the alarms waiting for the writer; beyond it emit() refuses (counted).
  explicit AlarmStore(std::size_t maxQueued = 200000);
  ~AlarmStore() override;

  // Called with the seconds each batch write took (from the writer thread); set before start().
  void setWriteTimer(std::function<void(double)> observe) { m_writeTimer = std::move(observe); }
  // Opens the database of fmdb.cfg and starts the writer; false with `why` on failure.
  bool start(std::string& why);
  // Writes what is queued and stops the writer.
  void stop();

  void emit(const StoredAlarm& alarm) override;
  // Waits until every alarm queued so far is written (or failed).
  void flush();

  std::uint64_t stored() const;
  std::uint64_t failed() const;    // lost to database errors
  std::uint64_t refused() const;   // refused because the queue was full
  std::uint64_t waiting() const;   // queued or being written

private:
  void run();
  bool writeBatch(std::vector<StoredAlarm>& batch);

  const std::size_t m_maxQueued;
  mutable std::mutex m_lock;
  std::condition_variable m_wake;
  std::condition_variable m_done;
  std::deque<StoredAlarm> m_queue;
  std::vector<StoredAlarm> m_spare;  // written alarms kept for emit() to refill (their buffers)
  bool m_stop = false;
  bool m_writing = false;
  std::size_t m_inFlight = 0;  // alarms of the batch being written
  std::function<void(double)> m_writeTimer;
  std::thread m_writer;
  std::int64_t m_nextSeq = 1;
  std::uint64_t m_stored = 0, m_failed = 0, m_refused = 0;
};

}  // namespace fmrecv
