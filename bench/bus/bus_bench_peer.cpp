// One process of the message benchmark (bench/bus/run.py): a sender or a receiver, either through
// the task manager (ours: the sending family into the bus, a mailbox out of it) or with bare
// libnats (a publish loop, a subscription callback), on messages of the same payload size.
//
//   bus_bench_peer ours-recv --proc P --count N
//   bus_bench_peer ours-send --to P --count N --bytes B [--rate R]
//   bus_bench_peer bare-recv --url U --subject S --count N
//   bus_bench_peer bare-send --url U --subject S --count N --bytes B [--rate R] [--headers 0|1]
//
// With --headers 1 the bare sender gives every message the NATS headers the task manager's
// envelope has (version, sender, message id, of the same lengths): the same bytes on the wire;
// the bare receiver reads the headers a message has.
//
// B is the payload: the 50 header bytes and the data. Every message carries its send time
// (CLOCK_MONOTONIC, shared by the processes of one host) at offset 50 of the payload, so the
// receiver measures latency; it prints "ready" once it receives, then one line
// "result count=N seconds=S rate=R p50_ns=X p99_ns=Y" (rate over first to last message).
#include <nats/nats.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

namespace {

int64_t nowNs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::map<std::string, std::string> options(int argc, char** argv) {
  std::map<std::string, std::string> o;
  for (int i = 2; i + 1 < argc; i += 2) o[std::string(argv[i]).substr(2)] = argv[i + 1];
  return o;
}

long long num(const std::map<std::string, std::string>& o, const char* key, long long dflt) {
  auto it = o.find(key);
  return it == o.end() ? dflt : std::atoll(it->second.c_str());
}

// What a receiver keeps of each message: its latency, and when the first and last came.
struct Tally {
  std::vector<int64_t> latency;
  int64_t first = 0, last = 0;
  void add(int64_t sentAt) {
    const int64_t now = nowNs();
    if (latency.empty()) first = now;
    last = now;
    latency.push_back(now - sentAt);
  }
  void print() {
    std::sort(latency.begin(), latency.end());
    const std::size_t n = latency.size();
    const double seconds = n > 1 ? static_cast<double>(last - first) / 1e9 : 0;
    std::printf("result count=%zu seconds=%.6f rate=%.1f p50_ns=%lld p99_ns=%lld\n", n, seconds,
                seconds > 0 ? static_cast<double>(n - 1) / seconds : 0.0,
                static_cast<long long>(n ? latency[n / 2] : 0), static_cast<long long>(n ? latency[n * 99 / 100] : 0));
    std::fflush(stdout);
  }
};

void pace(long long rate, long long i, int64_t start) {
  if (rate <= 0) return;
  const int64_t due = start + i * 1000000000 / rate;
  while (nowNs() < due) {
  }
}

int oursRecv(const std::map<std::string, std::string>& o) {
  const long long count = num(o, "count", 0);
  OvixMailbox box(static_cast<unsigned short>(num(o, "proc", 0)));
  if (!ovix_bus::waitReady(30000)) return 2;
  std::printf("ready\n");
  std::fflush(stdout);
  Tally t;
  t.latency.reserve(static_cast<std::size_t>(count));
  while (static_cast<long long>(t.latency.size()) < count) {
    std::unique_ptr<CmdMSG> msg = box.Pop(std::chrono::milliseconds(30000));
    if (!msg) break;
    int64_t sentAt = 0;
    std::memcpy(&sentAt, msg->data(), sizeof sentAt);
    t.add(sentAt);
  }
  t.print();
  return static_cast<long long>(t.latency.size()) == count ? 0 : 1;
}

int oursSend(const std::map<std::string, std::string>& o) {
  const long long count = num(o, "count", 0), rate = num(o, "rate", 0);
  const std::size_t bytes = static_cast<std::size_t>(num(o, "bytes", 128));
  // SendMsgNBC (second form) writes a kind-10 message: 50 header bytes, the data and 2 reserved.
  std::vector<unsigned char> data(bytes - 50 - 2, 0x5A);
  const unsigned short to = static_cast<unsigned short>(num(o, "to", 0));
  if (!ovix_bus::waitConnected(30000)) return 2;
  const int64_t start = nowNs();
  for (long long i = 0; i < count; ++i) {
    pace(rate, i, start);
    const int64_t t = nowNs();
    std::memcpy(data.data(), &t, sizeof t);
    DalvTools::SendMsgNBC(to, 0, 2, 7001, data.data(), static_cast<int>(data.size()), 0);
  }
  return ovix_bus::flush(60000) ? 0 : 1;
}

struct BareReceiver {
  Tally tally;  // the callback's thread only, until `received` reaches `count`
  std::atomic<long long> received{0};
  long long count = 0;
  std::mutex lock;
  std::condition_variable done;
};

// A bare receiver of the same messages reads what they carry: the payload, and the headers when
// they have some (as any user of them must).
void onBare(natsConnection*, natsSubscription*, natsMsg* m, void* closure) {
  auto* r = static_cast<BareReceiver*>(closure);
  const char* value = nullptr;
  if (natsMsgHeader_Get(m, "Ovix-Version", &value) == NATS_OK) {
    natsMsgHeader_Get(m, "Ovix-From", &value);
    natsMsgHeader_Get(m, "Nats-Msg-Id", &value);
  }
  int64_t sentAt = 0;
  if (natsMsg_GetDataLength(m) >= 58) std::memcpy(&sentAt, natsMsg_GetData(m) + 50, sizeof sentAt);
  natsMsg_Destroy(m);
  r->tally.add(sentAt);
  if (++r->received == r->count) {
    std::lock_guard<std::mutex> g(r->lock);
    r->done.notify_all();
  }
}

natsConnection* bareConnect(const std::map<std::string, std::string>& o) {
  natsConnection* nc = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, o.at("url").c_str());
  natsOptions_UseGlobalMessageDelivery(opts, true);  // as the task manager delivers
  const natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  return s == NATS_OK ? nc : nullptr;
}

int bareRecv(const std::map<std::string, std::string>& o) {
  BareReceiver r;
  r.count = num(o, "count", 0);
  r.tally.latency.reserve(static_cast<std::size_t>(r.count));
  natsConnection* nc = bareConnect(o);
  natsSubscription* sub = nullptr;
  if (nc == nullptr || natsConnection_Subscribe(&sub, nc, o.at("subject").c_str(), onBare, &r) != NATS_OK) return 2;
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(nc);
  std::printf("ready\n");
  std::fflush(stdout);
  {
    std::unique_lock<std::mutex> g(r.lock);
    r.done.wait_for(g, std::chrono::seconds(120), [&] { return r.received.load() >= r.count; });
  }
  natsSubscription_Unsubscribe(sub);
  natsSubscription_Destroy(sub);
  r.tally.print();
  natsConnection_Destroy(nc);
  return 0;
}

int bareSend(const std::map<std::string, std::string>& o) {
  const long long count = num(o, "count", 0), rate = num(o, "rate", 0);
  std::vector<char> payload(static_cast<std::size_t>(num(o, "bytes", 128)), 0x5A);
  natsConnection* nc = bareConnect(o);
  if (nc == nullptr) return 2;
  const std::string subject = o.at("subject");
  const bool headers = num(o, "headers", 0) != 0;
  const int64_t start = nowNs();
  char id[80];
  for (long long i = 0; i < count; ++i) {
    pace(rate, i, start);
    const int64_t t = nowNs();
    std::memcpy(payload.data() + 50, &t, sizeof t);
    if (!headers) {
      natsConnection_Publish(nc, subject.c_str(), payload.data(), static_cast<int>(payload.size()));
      continue;
    }
    natsMsg* m = nullptr;
    natsMsg_Create(&m, subject.c_str(), nullptr, payload.data(), static_cast<int>(payload.size()));
    std::snprintf(id, sizeof id, "2-1-%u-%016llx-%lld", 12345u, 0x0123456789abcdefull, i + 1);
    natsMsgHeader_Set(m, "Ovix-Version", "1");
    natsMsgHeader_Set(m, "Ovix-From", "2.1.12345");
    natsMsgHeader_Set(m, "Nats-Msg-Id", id);
    natsConnection_PublishMsg(nc, m);
    natsMsg_Destroy(m);
  }
  const natsStatus s = natsConnection_FlushTimeout(nc, 60000);
  natsConnection_Destroy(nc);
  return s == NATS_OK ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  const auto o = options(argc, argv);
  if (mode == "ours-recv") return oursRecv(o);
  if (mode == "ours-send") return oursSend(o);
  if (mode == "bare-recv") return bareRecv(o);
  if (mode == "bare-send") return bareSend(o);
  return 2;
}
