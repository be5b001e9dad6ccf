// The alarm record of the fault-management client library and its smart pointer, the NE time
// service and the text cut used by the record checks.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

namespace Ovixfm {

// One alarm as it enters the server. Codes are chars, identifiers longs, names texts.
class OVIX_API AlmRecord_t {
public:
  char getCategory() const { return m_category; }
  void setCategory(char v) { m_category = v; }
  char getAlarmType() const { return m_alarmType; }
  void setAlarmType(char v) { m_alarmType = v; }
  char getLevel() const { return m_level; }
  void setLevel(char v) { m_level = v; }
  long getDevCsn() const { return m_devCsn; }
  void setDevCsn(long v) { m_devCsn = v; }
  long getAlarmId() const { return m_alarmId; }
  void setAlarmId(long v) { m_alarmId = v; }
  long getNEType() const { return m_neType; }
  void setNEType(long v) { m_neType = v; }
  long getLinkType() const { return m_linkType; }
  void setLinkType(long v) { m_linkType = v; }
  long getSpecialAlmStatus() const { return m_specialAlmStatus; }
  void setSpecialAlmStatus(long v) { m_specialAlmStatus = v; }

  const std::string& getNEFDN() const { return m_neFdn; }
  void setNEFDN(const std::string& v) { m_neFdn = v; }
  const std::string& getFDN() const { return m_fdn; }
  void setFDN(const std::string& v) { m_fdn = v; }
  const std::string& getLinkFDN() const { return m_linkFdn; }
  void setLinkFDN(const std::string& v) { m_linkFdn = v; }
  std::string& getExtendInfo() { return m_extendInfo; }
  const std::string& getExtendInfo() const { return m_extendInfo; }
  void setExtendInfo(const std::string& v) { m_extendInfo = v; }
  std::string& getAgentId() { return m_agentId; }
  const std::string& getAgentId() const { return m_agentId; }
  void setAgentId(const std::string& v) { m_agentId = v; }
  std::string& getRootId() { return m_rootId; }
  const std::string& getRootId() const { return m_rootId; }
  void setRootId(const std::string& v) { m_rootId = v; }
  std::string& getHostIP() { return m_hostIp; }
  const std::string& getHostIP() const { return m_hostIp; }
  void setHostIP(const std::string& v) { m_hostIp = v; }
  std::string& getMOType() { return m_moType; }
  const std::string& getMOType() const { return m_moType; }
  void setMOType(const std::string& v) { m_moType = v; }
  std::string& getAppendInfo() { return m_appendInfo; }
  const std::string& getAppendInfo() const { return m_appendInfo; }
  void setAppendInfo(const std::string& v) { m_appendInfo = v; }

  // Occurrence times: UTC calendar seconds, the NE's local time in seconds, and the
  // daylight-saving offset in minutes stored with the alarm.
  long getOccurUtcTime() const { return m_occurUtcTime; }
  void setOccurUtcTime(long v) { m_occurUtcTime = v; }
  long getOccurNeTime() const { return m_occurNeTime; }
  void setOccurNeTime(long v) { m_occurNeTime = v; }
  long getOccurDst() const { return m_occurDst; }
  void setOccurDst(long v) { m_occurDst = v; }

private:
  char m_category = 0;
  char m_alarmType = 0;
  char m_level = 0;
  long m_devCsn = 0;
  long m_alarmId = 0;
  long m_neType = 0;
  long m_linkType = 0;
  long m_specialAlmStatus = 0;
  std::string m_neFdn;
  std::string m_fdn;
  std::string m_linkFdn;
  std::string m_extendInfo;
  std::string m_agentId;
  std::string m_rootId;
  std::string m_hostIp;
  std::string m_moType;
  std::string m_appendInfo;
  long m_occurUtcTime = 0;
  long m_occurNeTime = 0;
  long m_occurDst = 0;
};

// Lock strategy of FMSmartPoint: reference counts are guarded by one of N process-wide
// mutexes, picked by the address of the shared count, so unrelated pointers rarely contend.
template <int N>
struct FMSmartPointPoolLockStrategy {
  static_assert(N > 0, "the pool needs at least one mutex");
  static std::mutex& lockFor(const void* p) {
    static std::mutex pool[N];
    return pool[(reinterpret_cast<std::size_t>(p) >> 4) % N];
  }
};

// Shared-ownership pointer of the client library: copies share one object, the last one
// deletes it. Null by default.
template <typename T, typename LockStrategy>
class FMSmartPoint {
public:
  FMSmartPoint() = default;
  explicit FMSmartPoint(T* p) : m_p(p), m_count(p != nullptr ? new long(1) : nullptr) {}
  FMSmartPoint(const FMSmartPoint& o) : m_p(nullptr), m_count(nullptr) { acquire(o); }
  FMSmartPoint& operator=(const FMSmartPoint& o) {
    if (this != &o) {
      release();
      acquire(o);
    }
    return *this;
  }
  ~FMSmartPoint() { release(); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  bool isNull() const { return m_p == nullptr; }
  explicit operator bool() const { return m_p != nullptr; }

private:
  void acquire(const FMSmartPoint& o) {
    if (o.m_count == nullptr) return;
    std::lock_guard<std::mutex> g(LockStrategy::lockFor(o.m_count));
    ++*o.m_count;
    m_p = o.m_p;
    m_count = o.m_count;
  }
  void release() {
    if (m_count == nullptr) return;
    bool last;
    {
      std::lock_guard<std::mutex> g(LockStrategy::lockFor(m_count));
      last = --*m_count == 0;
    }
    if (last) {
      delete m_p;
      delete m_count;
    }
    m_p = nullptr;
    m_count = nullptr;
  }

  T* m_p = nullptr;
  long* m_count = nullptr;
};

// Cuts `text` to at most `length` bytes, never inside a UTF-8 sequence.
OVIX_API void StringResize(std::string& text, std::size_t length);

}  // namespace Ovixfm
