// The per-trap path (decode, dispatch lookup, the sample plug-in, the alarm handed to a sink)
// allocates nothing once warmed up: this binary replaces the global operator new and counts
// its calls on the measuring thread between two points.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <memory>

#include "snmp_packets.h"
#include "alarm_delivery.h"
#include "journal.h"
#include "trap_decoder.h"
#include "trap_record.h"
#include "worker_context.h"

namespace {

// Kept per thread so that allocations made by other threads do not reach the figure. Both have
// constant initial values, so operator new can read them however early it is called.
thread_local bool t_counting = false;
thread_local unsigned long t_allocations = 0;

// malloc(0) may return null, so an empty request asks for one byte; a null result then means real
// exhaustion and becomes bad_alloc.
void* counted(std::size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
// Counts for itself instead of calling counted(), whose throw would end the program in a noexcept
// function; failure comes back as null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (t_counting) ++t_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
// Each replaced new takes its memory from malloc, so the deletes must be replaced with it and hand
// back to free. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Counts the allocations of the calling thread while it lives.
class AllocationCount {
public:
  // Zeroes the thread's single counter, so a second object nested inside the first would wipe the
  // outer count and stop it early.
  AllocationCount() {
    t_allocations = 0;
    t_counting = true;
  }
  ~AllocationCount() { t_counting = false; }
  unsigned long count() const { return t_allocations; }
};

// The allocations of 500 rounds of `one` over `traps`, after 50 rounds to warm up.
template <typename One>
unsigned long allocationsAfterWarmUp(const std::vector<std::vector<unsigned char>>& traps, One& one) {
  for (int round = 0; round < 50; ++round) {
    for (const auto& d : traps) one(d);
  }
  AllocationCount count;
  for (int round = 0; round < 500; ++round) {
    for (const auto& d : traps) one(d);
  }
  return count.count();
}

std::vector<unsigned char> build(long version, int command, const std::function<void(netsnmp_pdu*)>& fill) {
  return fmtest::buildPacket(version, command, "public", fill);
}

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kAlarm[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 99999};
// Not const because the second-last place is fixed and the last element is rewritten before each
// binding; snmp_pdu_add_variable copies the name, so earlier bindings keep theirs.
oid kField[] = {1, 3, 6, 1, 4, 1, 99999, 1, 0};

// A sample alarm with long texts (beyond any small-string buffer); `bindings` extra ones.
std::vector<unsigned char> sampleAlarm(long version, long alarmId, std::size_t extra) {
  return build(version, version == SNMP_VERSION_1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2, [&](netsnmp_pdu* pdu) {
    if (version == SNMP_VERSION_1) {
      // Must come from malloc, since snmp_free_pdu releases it with free. Its length below counts
      // subidentifiers, not bytes.
      pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
      std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
      pdu->enterprise_length = 7;
      pdu->trap_type = 6;
      pdu->specific_type = 1;
    } else {
      long uptime = 77;
      snmp_pdu_add_variable(pdu, kSysUpTime, 9, ASN_TIMETICKS, &uptime, sizeof uptime);
      // The name length, 11, counts subidentifiers while the value length is in bytes. SNMPv2
      // notifications carry uptime first and the trap OID second, so these precede the alarm
      // fields.
      snmp_pdu_add_variable(pdu, kTrapOid, 11, ASN_OBJECT_ID, kAlarm, sizeof kAlarm);
    }
    kField[8] = 1;
    snmp_pdu_add_variable(pdu, kField, 9, ASN_INTEGER, &alarmId, sizeof alarmId);
    kField[8] = 2;
    const std::string fdn = "NE=1234567/Shelf=1/Board=17/Port=" + std::to_string(alarmId);
    snmp_pdu_add_variable(pdu, kField, 9, ASN_OCTET_STR, fdn.data(), fdn.size());
    long level = 2;
    kField[8] = 3;
    snmp_pdu_add_variable(pdu, kField, 9, ASN_INTEGER, &level, sizeof level);
    long when = 1700000000;
    kField[8] = 6;
    snmp_pdu_add_variable(pdu, kField, 9, ASN_INTEGER, &when, sizeof when);
    kField[8] = 7;
    const std::string extend(120, 'x');
    snmp_pdu_add_variable(pdu, kField, 9, ASN_OCTET_STR, extend.data(), extend.size());
    for (std::size_t i = 0; i < extra; ++i) {
      kField[8] = static_cast<oid>(100 + i);
      snmp_pdu_add_variable(pdu, kField, 9, ASN_OCTET_STR, "a text longer than a small string", 33);
    }
  });
}

// Keeps the last alarm in buffers of its own, as a store's reused queue slots do.
class KeepingSink : public fmrecv::AlarmSink {
public:
  // assign() reuses the capacity each string already has, so copying stops allocating once the
  // longest texts have been seen.
  void emit(const fmrecv::StoredAlarm& alarm) override {
    last.devId = alarm.devId;
    last.alarmId = alarm.alarmId;
    last.level = alarm.level;
    last.fdn.assign(alarm.fdn);
    last.neFdn.assign(alarm.neFdn);
    last.fieldText.assign(alarm.fieldText);
    last.extendInfo.assign(alarm.extendInfo);
    last.sourceIp.assign(alarm.sourceIp);
    last.occurUtc = alarm.occurUtc;
    ++emitted;
  }
  fmrecv::StoredAlarm last;
  unsigned long emitted = 0;
};

class SamplePlugin {
public:
  // RTLD_NOW resolves the plug-in's functions at load, not on first call. If loading or lookup
  // fails, fn stays null and the test checks that.
  SamplePlugin() : m_handle(dlopen(FM_SAMPLE_PLUGIN, RTLD_NOW | RTLD_LOCAL)) {
    if (m_handle == nullptr) return;
    auto table = reinterpret_cast<void* (*)()>(dlsym(m_handle, "GetDevTrapProcDef"));
    if (table != nullptr) fn = static_cast<fmrecv::TrapProcRow*>(table())[0].procFunc;
  }
  // Unloading makes fn dangle, so this object must outlive every call through it.
  ~SamplePlugin() {
    if (m_handle != nullptr) dlclose(m_handle);
  }
  fmrecv::TrapProcFunc fn = nullptr;

private:
  void* m_handle;
};

}  // namespace

// A demo root (SQLite database with the NE time zones the plug-in's time conversion reads once).
class DemoRoot {
public:
  DemoRoot() {
    // A writable array, because mkdtemp replaces the X characters in place. An empty path
    // afterwards tells the test that setup failed.
    char dir[] = "/tmp/fm-alloc.XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    path = dir;
    const std::string cmd = std::string(FM_SOURCE_DIR "/scripts/make-demo-root.sh ") + path + " " FM_BUILD_DIR
                            " 16399 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) path.clear();
    if (!path.empty()) setenv("OVIX_ROOT", path.c_str(), 1);
  }
  ~DemoRoot() {
    if (path.empty()) return;
    unsetenv("OVIX_ROOT");
    std::system(("rm -rf " + path).c_str());
  }
  std::string path;
};

TEST(PerTrapAllocations, NoneOnceWarmedUp) {
  DemoRoot root;
  ASSERT_FALSE(root.path.empty());
  SamplePlugin plugin;
  ASSERT_NE(plugin.fn, nullptr) << dlerror();
  // Traps of differing shapes in turn: more and fewer bindings, v1 and v2c, longer texts.
  const std::vector<std::vector<unsigned char>> traps = {
      sampleAlarm(SNMP_VERSION_2c, 1001, 0), sampleAlarm(SNMP_VERSION_2c, 1002, 6),
      sampleAlarm(SNMP_VERSION_1, 1003, 2), sampleAlarm(SNMP_VERSION_2c, 1000004, 1)};
  const std::string ip = "2001:db8:1234:5678::42";  // longer than a small string
  std::map<std::string, int> dispatch{{"1.3.6.1.4.1.99999.0.1-_-_", 1}, {"1.3.6.1.4.1.99999-6-1", 2}};
  fmrecv::Trap trap;
  fmrecv::DecodeBuffers buffers;  // a receive worker's, as its WorkerContext holds them
  std::string why;
  KeepingSink sink;
  fmrecv::TrapContext ctx;
  ctx.devId = 7;
  ctx.devType = 12;
  ctx.neFdn = "NE=1234567";
  ctx.sink = &sink;
  ctx.trap = &trap;
  unsigned long found = 0;
  auto one = [&](const std::vector<unsigned char>& d) {
    ASSERT_TRUE(fmrecv::decodeTrap(d.data(), d.size(), ip, trap, why, &buffers)) << why;
    found += dispatch.count(trap.key);
    ASSERT_EQ(plugin.fn(ctx), fmrecv::kTrapAlarm);
  };
  EXPECT_EQ(allocationsAfterWarmUp(traps, one), 0u);
  EXPECT_EQ(sink.emitted, 2200u);
  EXPECT_EQ(found, 2200u);
  EXPECT_EQ(sink.last.alarmId, 1000004u);
  EXPECT_EQ(sink.last.fdn, "NE=1234567/Shelf=1/Board=17/Port=1000004");
  EXPECT_EQ(sink.last.extendInfo, std::string(120, 'x'));
  EXPECT_EQ(sink.last.sourceIp, ip);
  EXPECT_EQ(sink.last.occurUtc, 1700000000);
}

// With TRAP_LOG=all every trap also makes a record: filling it, its varbinds text and its
// journal entry reuse their buffers once warm.
TEST(PerTrapAllocations, NoneForATrapRecordOnceWarmedUp) {
  const std::vector<std::vector<unsigned char>> traps = {
      sampleAlarm(SNMP_VERSION_2c, 1001, 0), sampleAlarm(SNMP_VERSION_2c, 1002, 6),
      sampleAlarm(SNMP_VERSION_1, 1003, 2), sampleAlarm(SNMP_VERSION_2c, 1000004, 1)};
  const std::string ip = "2001:db8:1234:5678::42";
  const std::string listener = "udp6:[2001:db8:1234:5678::1]:162";
  fmrecv::Trap trap;
  fmrecv::DecodeBuffers buffers;
  fmrecv::TrapRecord record;
  fmrecv::JournalBatch batch;
  std::string why;
  auto one = [&](const std::vector<unsigned char>& d) {
    ASSERT_TRUE(fmrecv::decodeTrap(d.data(), d.size(), ip, trap, why, &buffers)) << why;
    record.receivedMs = 1767225600000;
    record.sourceIp.assign(trap.sourceIp);
    record.listener.assign(listener);
    record.principal.assign("community #").append(std::to_string(1));
    fmrecv::trapOidOf(trap, record.trapOid);
    record.agentAddress.assign(trap.agentAddress);
    record.reason = fmrecv::TrapReason::Alarms;
    record.alarmCount = 1;
    record.varbinds.clear();
    fmrecv::appendVarbindsText(trap, record.varbinds);
    batch.add(record);
    if (batch.count == 64) batch.clear();
  };
  EXPECT_EQ(allocationsAfterWarmUp(traps, one), 0u);
  EXPECT_EQ(record.trapOid, "1.3.6.1.4.1.99999.0.1");
  EXPECT_NE(record.varbinds.find("1.3.6.1.4.1.99999.1.1 = INTEGER: 1000004"), std::string::npos) << record.varbinds;
}

// A refused datagram between good ones costs no allocation either.
TEST(PerTrapAllocations, NoneForRefusedDatagrams) {
  const auto good = sampleAlarm(SNMP_VERSION_2c, 5, 3);
  const std::vector<unsigned char> cut(good.begin(), good.end() - 7);
  fmrecv::Trap trap;
  fmrecv::DecodeBuffers buffers;
  std::string why;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(fmrecv::decodeTrap(good.data(), good.size(), "10.0.0.1", trap, why, &buffers));
    ASSERT_FALSE(fmrecv::decodeTrap(cut.data(), cut.size(), "10.0.0.1", trap, why, &buffers));
  }
  unsigned long allocations = 0;
  {
    AllocationCount count;
    for (int i = 0; i < 1000; ++i) {
      fmrecv::decodeTrap(good.data(), good.size(), "10.0.0.1", trap, why, &buffers);
      fmrecv::decodeTrap(cut.data(), cut.size(), "10.0.0.1", trap, why, &buffers);
    }
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(why, "no SNMP message header");
  ASSERT_TRUE(fmrecv::decodeTrap(good.data(), good.size(), "10.0.0.1", trap, why));
  EXPECT_EQ(trap.varbinds.size(), 8u);
}

// A destination that takes every batch (the delivery's own thread: not counted here).
class TakingDestination : public fmrecv::AlarmDestination {
public:
  bool open(std::string&) override { return true; }
  fmrecv::AlarmWriter::Outcome write(const std::vector<fmrecv::JournaledAlarm>& batch) override {
    fmrecv::AlarmWriter::Outcome out;
    out.committed = true;
    out.inserted = batch.size();
    return out;
  }
  void interrupt() override {}
};

// A receive worker's road as its WorkerContext carries it: decoding into the worker's Trap with
// its buffers, the plug-in given the worker's TrapContext, the alarm through the worker's sink
// (its run-log line and its staging in the open batch). Within a receive batch nothing is
// allocated once warm; a batch's close hands its buffer to the journal (once per batch, not per
// trap), outside what is counted.
TEST(PerTrapAllocations, NoneThroughAWorkersContextOnceWarmedUp) {
  DemoRoot root;
  ASSERT_FALSE(root.path.empty());
  SamplePlugin plugin;
  ASSERT_NE(plugin.fn, nullptr) << dlerror();
  fmrecv::AlarmDelivery delivery(
      [](const std::string&) { return std::unique_ptr<fmrecv::AlarmDestination>(new TakingDestination); });
  fmrecv::ReceiverSettings settings;
  settings.journal = "off";
  settings.receiverId = "rx-alloc";
  std::string why;
  ASSERT_TRUE(delivery.start(settings, root.path + "/var/spool/fm_trapreceiver", why)) << why;
  const std::atomic<int> level{2};  // the per-alarm line is made, whether the file takes it or not
  auto worker = std::make_unique<fmrecv::WorkerContext>(delivery, level);
  worker->plugin.devId = 7;
  worker->plugin.devType = 12;
  worker->plugin.neFdn = "NE=1234567";
  const std::vector<std::vector<unsigned char>> traps = {
      sampleAlarm(SNMP_VERSION_2c, 1001, 0), sampleAlarm(SNMP_VERSION_2c, 1002, 6),
      sampleAlarm(SNMP_VERSION_1, 1003, 2), sampleAlarm(SNMP_VERSION_2c, 1000004, 1)};
  const std::string ip = "2001:db8:1234:5678::42";
  unsigned long allocations = 0;
  for (int round = 0; round < 100; ++round) {
    fmrecv::AlarmDelivery::Batch batch(delivery, worker->staging);
    AllocationCount count;
    for (int i = 0; i < 16; ++i) {
      for (const auto& d : traps) {
        worker->sourceIp.assign(ip);
        ASSERT_TRUE(fmrecv::decodeTrap(d.data(), d.size(), worker->sourceIp, worker->trap, worker->why,
                                       &worker->decode))
            << worker->why;
        ASSERT_EQ(plugin.fn(worker->plugin), fmrecv::kTrapAlarm);
      }
    }
    if (round >= 10) allocations += count.count();  // the first rounds grow the buffers
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(worker->emitted, 100u * 64);
  ASSERT_TRUE(delivery.waitDelivered(std::chrono::seconds(10)));
  EXPECT_EQ(delivery.counts().stored, 100u * 64);
  EXPECT_EQ(worker->alarmLine, "fm_trapreceiver alarm: device 7 type 12 alarm 1000004 level 2 FDN "
                               "NE=1234567/Shelf=1/Board=17/Port=1000004 from " + ip);
  delivery.stop();
}
