// Alarms for the receiver's journal and delivery tests: each told apart by its id, with an
// extend info of a chosen size.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>
#include <string>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmtest {

inline fmrecv::StoredAlarm journalAlarm(unsigned int id, std::size_t extendBytes = 0) {
  fmrecv::StoredAlarm a;
  a.devId = 7;
  a.devType = 12;
  a.alarmId = id;
  a.alarmName = "Link down";
  a.level = 2;
  a.category = 1;
  a.alarmType = 3;
  a.neFdn = "NE=7";
  a.fdn = "NE=7/Board=" + std::to_string(id);
  a.occurUtc = 1767225600 + id;
  a.occurNeTime = 1767254400 + id;
  a.occurDst = 60;
  a.fieldText = "1@7.2@" + std::to_string(id);
  a.extendInfo = std::string(extendBytes, 'x');
  a.sourceIp = "127.0.0.1";
  return a;
}

// While it lives, the process's writes into files fail past `bytes` (EFBIG, as ENOSPC on a full
// disk would fail them), and SIGXFSZ is ignored.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    m_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool set() const { return m_set; }
  void lift() {
    if (!m_set) return;
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::signal(SIGXFSZ, m_handler);
    m_set = false;
  }

private:
  rlimit m_saved{};
  void (*m_handler)(int) = nullptr;
  bool m_set = false;
};

}  // namespace fmtest
