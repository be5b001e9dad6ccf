// Delivery on several connections (DELIVERY_CONNECTIONS): each device's alarms in journal order
// on one connection, every alarm stored once, and the journal never letting go of what one
// connection has not committed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "alarm_delivery.h"
#include "journal_alarms.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// The alarm table the connections share: rows by journal sequence (a replay stores nothing
// twice), and what each connection wrote.
struct SharedTable {
  std::mutex lock;
  std::map<std::uint64_t, std::string> rows;       // seq -> the device (source address)
  std::map<std::string, std::uint64_t> lastOfDevice;  // the highest seq committed of each device
  std::vector<std::string> overtaken;              // "device: seq after seq"
  std::map<int, std::size_t> rowsOfConnection;
  std::map<std::string, std::set<int>> connectionsOfDevice;
  std::set<std::string> failingDevices;  // a write holding one of these fails (its connection's server is gone)
  bool interrupted = false;
  int connections = 0;
  int failedWrites = 0;
};

class SharedDestination : public fmrecv::AlarmDestination {
public:
  explicit SharedDestination(SharedTable& t) : m_t(t) {
    std::lock_guard<std::mutex> g(m_t.lock);
    m_id = m_t.connections++;
  }
  bool open(std::string&) override { return true; }
  bool concurrent() const override { return true; }
  fmrecv::AlarmWriter::Outcome write(const std::vector<fmrecv::JournaledAlarm>& batch) override {
    fmrecv::AlarmWriter::Outcome out;
    std::lock_guard<std::mutex> g(m_t.lock);
    for (const fmrecv::JournaledAlarm& j : batch) {
      if (m_t.interrupted || m_t.failingDevices.count(j.alarm.sourceIp) != 0) {
        ++m_t.failedWrites;
        out.error = "server closed the connection";
        return out;
      }
    }
    for (const fmrecv::JournaledAlarm& j : batch) {
      const std::string& device = j.alarm.sourceIp;
      if (!m_t.rows.emplace(j.seq, device).second) {
        ++out.duplicates;
        continue;
      }
      std::uint64_t& last = m_t.lastOfDevice[device];
      if (j.seq < last) m_t.overtaken.push_back(device + ": " + std::to_string(j.seq) + " after " + std::to_string(last));
      last = std::max(last, j.seq);
      ++m_t.rowsOfConnection[m_id];
      m_t.connectionsOfDevice[device].insert(m_id);
      ++out.inserted;
    }
    out.committed = true;
    return out;
  }
  void interrupt() override {}

private:
  SharedTable& m_t;
  int m_id = 0;
};

fmrecv::DestinationFactory into(SharedTable& t) {
  return [&t](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new SharedDestination(t)); };
}

fmrecv::ReceiverSettings withConnections(int n) {
  fmrecv::ReceiverSettings s;
  s.receiverId = "rx-lanes";
  s.spoolSyncMs = 1;
  s.deliveryConnections = n;
  return s;
}

// Alarm `id` of device `device` (its source address 10.0.0.<device>).
fmrecv::StoredAlarm deviceAlarm(unsigned int id, unsigned int device) {
  fmrecv::StoredAlarm a = fmtest::journalAlarm(id);
  a.sourceIp = "10.0.0." + std::to_string(device);
  return a;
}

// Alarms 1..count of `devices` devices in turn, staged in batches of a hundred as a receive
// worker hands them over.
void stageAlarms(fmrecv::AlarmDelivery& delivery, unsigned count, unsigned devices) {
  fmrecv::AlarmDelivery::Staging staging;
  for (unsigned i = 0; i < count; i += 100) {
    fmrecv::AlarmDelivery::Batch batch(delivery, staging);
    for (unsigned k = i; k < i + 100 && k < count; ++k) delivery.stage(staging, deviceAlarm(k + 1, k % devices));
  }
}

TEST(DeliveryConnections, EachDeviceInOrderOnOneConnectionAndEveryAlarmOnce) {
  fmtest::TempDir dir;
  SharedTable table;
  constexpr unsigned kDevices = 61, kAlarms = 30000;  // a prime: no device follows the sequence
  {
    fmrecv::AlarmDelivery delivery(into(table));
    std::string why;
    ASSERT_TRUE(delivery.start(withConnections(4), dir.path(), why)) << why;
    stageAlarms(delivery, kAlarms, kDevices);
    ASSERT_TRUE(delivery.waitDelivered(30s));
    const fmrecv::AlarmCounts c = delivery.counts();
    EXPECT_EQ(c.stored, kAlarms);
    EXPECT_EQ(c.waiting, 0u);
    delivery.stop();
  }
  std::lock_guard<std::mutex> g(table.lock);
  EXPECT_EQ(table.connections, 4);
  EXPECT_EQ(table.rows.size(), kAlarms);
  EXPECT_EQ(table.rows.begin()->first, 1u);
  EXPECT_EQ(table.rows.rbegin()->first, kAlarms);
  EXPECT_TRUE(table.overtaken.empty()) << table.overtaken.front();
  EXPECT_EQ(table.connectionsOfDevice.size(), kDevices);
  for (const auto& [device, connections] : table.connectionsOfDevice) {
    EXPECT_EQ(connections.size(), 1u) << device << " was written on several connections";
  }
  // 61 devices over four connections: every connection writes some.
  EXPECT_EQ(table.rowsOfConnection.size(), 4u);
  for (const auto& [connection, rows] : table.rowsOfConnection) EXPECT_GT(rows, 0u) << "connection " << connection;
}

// One connection's server is gone while the others commit theirs: the journal keeps every
// entry of the batches that connection has not committed, so that the next start delivers
// them; the others' are stored once all the same.
TEST(DeliveryConnections, TheJournalKeepsWhatOneConnectionHasNotCommitted) {
  fmtest::TempDir dir;
  SharedTable table;
  constexpr unsigned kDevices = 8, kAlarms = 4000;
  {
    std::lock_guard<std::mutex> g(table.lock);
    table.failingDevices.insert("10.0.0.3");
  }
  {
    fmrecv::AlarmDelivery delivery(into(table));
    std::string why;
    ASSERT_TRUE(delivery.start(withConnections(4), dir.path(), why)) << why;
    stageAlarms(delivery, kAlarms, kDevices);
    ASSERT_TRUE(delivery.makeDurable());
    // The failing connection has retried its part a few times (100, 200, 400 ms apart), the
    // others have committed theirs long before.
    const auto until = std::chrono::steady_clock::now() + 20s;
    auto settled = [&] {
      std::lock_guard<std::mutex> g(table.lock);
      return table.failedWrites >= 3 && delivery.counts().stored == table.rows.size() && !table.rows.empty();
    };
    while (!settled()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the other connections did not commit their parts";
      std::this_thread::sleep_for(10ms);
    }
    delivery.stop();
  }
  {
    // Whole devices stored or none of their alarms: device 3 and those sharing its connection.
    std::lock_guard<std::mutex> g(table.lock);
    std::map<std::string, std::size_t> ofDevice;
    for (const auto& [seq, device] : table.rows) ++ofDevice[device];
    EXPECT_EQ(ofDevice.count("10.0.0.3"), 0u);
    for (const auto& [device, rows] : ofDevice) EXPECT_EQ(rows, kAlarms / kDevices) << device;
    EXPECT_LT(table.rows.size(), kAlarms);
    table.failingDevices.clear();
  }
  // The next start, on one connection: the journal still holds device 3's alarms.
  fmrecv::AlarmDelivery again(into(table));
  std::string why;
  ASSERT_TRUE(again.start(withConnections(1), dir.path(), why)) << why;
  EXPECT_GE(again.counts().waiting, kAlarms / kDevices);
  ASSERT_TRUE(again.waitDelivered(20s));
  again.stop();
  std::lock_guard<std::mutex> g(table.lock);
  EXPECT_EQ(table.rows.size(), kAlarms);
  EXPECT_EQ(table.rows.rbegin()->first, kAlarms);
  EXPECT_TRUE(table.overtaken.empty()) << table.overtaken.front();
}

// A database that takes one writer (SQLite) is written on one connection whatever the setting.
TEST(DeliveryConnections, OneConnectionForADatabaseOfOneWriter) {
  struct OneWriter : SharedDestination {
    using SharedDestination::SharedDestination;
    bool concurrent() const override { return false; }
  };
  fmtest::TempDir dir;
  SharedTable table;
  fmrecv::AlarmDelivery delivery(
      [&table](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new OneWriter(table)); });
  std::string why;
  ASSERT_TRUE(delivery.start(withConnections(4), dir.path(), why)) << why;
  for (unsigned k = 0; k < 200; ++k) delivery.emit(deviceAlarm(k + 1, k % 16));
  ASSERT_TRUE(delivery.waitDelivered(20s));
  delivery.stop();
  std::lock_guard<std::mutex> g(table.lock);
  EXPECT_EQ(table.connections, 1);
  EXPECT_EQ(table.rows.size(), 200u);
}

}  // namespace
