// Batched writes of received alarms into tbl_alarm.
#include "alarm_store.h"

#include <chrono>

#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"

namespace fmrecv {

namespace {

constexpr std::size_t kGather = 4000;  // alarms worth one transaction
constexpr std::size_t kMaxSpare = 8192;  // written alarms kept for reuse, bounding the memory held
constexpr const char* kColumns =
    "AlarmSeq, DevID, DevType, AlarmID, AlarmName, AlarmLevel, Category, AlarmType, NEFDN, FDN, OccurUtc, "
    "OccurNeTime, OccurDst, FieldText, ExtendInfo, SourceIP";
constexpr int kColumnCount = 16;

exam::CDebugKit& storeLog() {
  static auto* kit = new exam::CDebugKit("", "", "");
  return *kit;
}

std::string insertText(std::size_t rows) {
  std::string sql = "insert into " + Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_alarm (" + kColumns + ") values ";
  std::string one = "(";
  for (int c = 0; c < kColumnCount; ++c) one += c == 0 ? "?" : ", ?";
  one += ")";
  for (std::size_t r = 0; r < rows; ++r) {
    if (r != 0) sql += ", ";
    sql += one;
  }
  return sql;
}

}  // namespace

AlarmStore::AlarmStore(std::size_t maxQueued) : m_maxQueued(maxQueued) {}

AlarmStore::~AlarmStore() { stop(); }

bool AlarmStore::start(std::string& why) {
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  if (db->GetDBPool() == nullptr && db->Init(5) != Ovixfmdb::FMDB_SUCCESS) {
    why = "cannot open the alarm database (see the run log)";
    return false;
  }
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    SACommand cmd(tx.getConn()->connection(),
                  "select max(AlarmSeq) as LastSeq from " + Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_alarm");
    cmd.Execute();
    if (cmd.isResultSet() && cmd.FetchNext()) m_nextSeq = cmd.Field("LastSeq").asLong() + 1;
  } catch (const SAException& e) {
    why = "cannot read tbl_alarm: " + e.ErrText();
    return false;
  }
  m_writer = std::thread([this] { run(); });
  return true;
}

void AlarmStore::stop() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_writer.joinable()) return;
    m_stop = true;
  }
  m_wake.notify_all();
  m_writer.join();
}

void AlarmStore::emit(const StoredAlarm& alarm) {
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_queue.size() >= m_maxQueued) {
      ++m_refused;
      return;
    }
    wasEmpty = m_queue.empty();
    if (m_spare.empty()) {
      m_queue.push_back(alarm);
    } else {
      // Copy-assigning into a written alarm reuses its string buffers: no allocation per alarm.
      m_queue.push_back(std::move(m_spare.back()));
      m_spare.pop_back();
      m_queue.back() = alarm;
    }
  }
  // The writer takes the whole queue each time it wakes: only the first alarm needs to wake it.
  if (wasEmpty) m_wake.notify_one();
}

void AlarmStore::flush() {
  std::unique_lock<std::mutex> g(m_lock);
  m_done.wait(g, [this] { return (m_queue.empty() && !m_writing) || !m_writer.joinable(); });
}

std::uint64_t AlarmStore::stored() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_stored;
}
std::uint64_t AlarmStore::failed() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_failed;
}
std::uint64_t AlarmStore::refused() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_refused;
}

std::uint64_t AlarmStore::waiting() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue.size() + m_inFlight;
}

void AlarmStore::run() {
  std::vector<StoredAlarm> batch;
  std::vector<StoredAlarm> recycled;  // the written batch, handed back to emit() for reuse
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_wake.wait(g, [this] { return m_stop || !m_queue.empty(); });
      // Gather a little more, so a burst costs few transactions (each commit syncs the file).
      m_wake.wait_for(g, std::chrono::milliseconds(20), [this] { return m_stop || m_queue.size() >= kGather; });
      if (m_queue.empty() && m_stop) {
        m_done.notify_all();
        return;
      }
      // Everything queued goes out now, in batches of kBatchRows inside one transaction.
      batch.assign(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
      m_queue.clear();
      m_writing = true;
      m_inFlight = batch.size();
    }
    const auto began = std::chrono::steady_clock::now();
    const bool ok = writeBatch(batch);
    if (m_writeTimer) m_writeTimer(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    recycled.clear();
    for (StoredAlarm& a : batch) {
      if (recycled.size() >= kMaxSpare) break;
      recycled.push_back(std::move(a));
    }
    {
      std::lock_guard<std::mutex> g(m_lock);
      (ok ? m_stored : m_failed) += batch.size();
      m_writing = false;
      m_inFlight = 0;
      if (m_spare.size() < recycled.size()) m_spare.swap(recycled);
    }
    m_done.notify_all();
  }
}

bool AlarmStore::writeBatch(std::vector<StoredAlarm>& batch) {
  Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
  try {
    Ovixfmdb::FMAutoTransaction tx(db->GetDBPool(), db->getConnPoolTimeOut());
    if (tx.getConn() == nullptr) throw SAException(SA_Err_Connect, 0, "no database connection");
    // One prepared insert, executed per row, in one transaction per batch.
    SACommand cmd(tx.getConn()->connection(), insertText(1));
    std::int64_t seq = m_nextSeq;
    for (const StoredAlarm& a : batch) {
      int p = 1;
      cmd.bind(p++, static_cast<long long>(seq++));
      cmd.bind(p++, static_cast<long long>(a.devId));
      cmd.bind(p++, static_cast<long long>(a.devType));
      cmd.bind(p++, static_cast<long long>(a.alarmId));
      cmd.bind(p++, a.alarmName);
      cmd.bind(p++, a.level);
      cmd.bind(p++, a.category);
      cmd.bind(p++, a.alarmType);
      cmd.bind(p++, a.neFdn);
      cmd.bind(p++, a.fdn);
      cmd.bind(p++, static_cast<long long>(a.occurUtc));
      cmd.bind(p++, static_cast<long long>(a.occurNeTime));
      cmd.bind(p++, static_cast<long long>(a.occurDst));
      cmd.bind(p++, a.fieldText);
      cmd.bind(p++, a.extendInfo);
      cmd.bind(p++, a.sourceIp);
      cmd.Execute();
    }
    tx.commit();
    m_nextSeq = seq;
    return true;
  } catch (const SAException& e) {
    Ovixfmdb::CFMDBTools::showDBErrMsg(e, "fm_trapreceiver AlarmStore");
    storeLog().RunLog(1, "fm_trapreceiver: %zu alarms not stored", batch.size());
    return false;
  }
}

}  // namespace fmrecv
