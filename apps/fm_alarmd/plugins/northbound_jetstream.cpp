// The northbound plug-in: every change its register condition selects, published as JSON to a
// NATS JetStream stream, exactly once in the stream.
//
// Settings: <root>etc/conf/northbound.cfg, KEY=VALUE lines. The connection keys are the bus's
// (BUS_URL, BUS_CREDENTIALS, BUS_CA_FILE, BUS_TLS_SERVER_NAME, BUS_TLS_CERT, BUS_TLS_KEY: see the
// task manager's bus settings), as are BUS_PREFIX (first subject token, default "fm"),
// BUS_REPLICAS, BUS_KEEP_S and BUS_STREAM_MAX_BYTES (the stream made when it is missing) and
// BUS_SEND_TIMEOUT_MS (the wait for the stream's answer to each message). Its own:
//   NB_CONDITION          the register condition (fm_alarmd's alarm filter as a query string;
//                         empty: every change)
//   NB_STREAM             the stream (default "<prefix>_northbound"); made at the first call when
//                         missing, with the subjects "<prefix>.alarm.>", else checked to take them
//   NB_DUPLICATE_WINDOW_S the stream's de-duplication window for a stream it makes (default 120)
//
// Each change is one message on "<prefix>.alarm.<device type>.<level>": the change as fm_alarmd's
// event stream sends it ({"seq", "kind", "at", "alarm"}), with the headers Nats-Msg-Id
// "<prefix>:<alarm id>:<change seq>" (the stream keeps a message given again within its window
// once), Fm-Change-Seq, Fm-Change-Kind, Fm-Alarm-Id and Content-Type. Messages go one after the
// other, each answered by the stream before the next, so that a call's records are delivered
// from the first on and the call reports how many; after a failure and at the first call the
// records the stream holds already are found by its newest message and not published again.
//
// Nothing connects before the first call (the receivers load this directory too).
#include <nats/nats.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fm_alarmd/remote_notify.h"
#include "fm_apps/text.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"

#define NOTIFY_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kConditionBytes = 1024;  // what fm_alarmd takes; one byte more shows a longer one

std::string settingsFile() {
  std::string conf;
  return VokGetConfPath(conf) != 0 ? conf + "/northbound.cfg" : std::string();
}

bool setting(const std::string& file, const char* key, std::string& value) {
  char buf[256] = {0};
  int length = sizeof buf;
  if (OvixGetRegString(key, buf, length, file.c_str()) == 0) return false;
  value.assign(buf, static_cast<std::size_t>(length));
  return true;
}

bool streamName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

// Whether the stream subject `pattern` takes every subject of `filter` (which ends in ">").
bool covers(const std::string& pattern, const std::string& filter) {
  std::vector<std::string> p, f;
  for (auto* out : {&p, &f}) {
    const std::string& text = out == &p ? pattern : filter;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = text.find('.', start);
      out->push_back(text.substr(start, dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] == ">") return true;
    if (i >= f.size() || f[i] == ">") return false;
    if (p[i] != "*" && p[i] != f[i]) return false;
  }
  return false;  // every token matched, but the filter's ">" takes more than the pattern
}

struct Settings {
  ovix_bus::BusSettings bus;
  std::string stream;
  long long duplicateWindowS = 120;
};

bool readSettings(const std::string& file, Settings& s, std::string& why) {
  bool enabled = false;
  if (!ovix_bus::readBusSettings(file, s.bus, enabled, why)) {
    why = file + ": " + why;
    return false;
  }
  if (!enabled) {
    why = file + ": BUS_URL is not set (the NATS servers to publish to)";
    return false;
  }
  s.stream = s.bus.prefix + "_northbound";
  std::string v;
  if (setting(file, "NB_STREAM", v)) {
    if (!streamName(v)) {
      why = file + ": NB_STREAM=" + v + ": not 1-64 letters, digits, _ or -";
      return false;
    }
    s.stream = v;
  }
  if (setting(file, "NB_DUPLICATE_WINDOW_S", v)) {
    if (!fmapp::parseInteger(v, 1LL, 86400LL, s.duplicateWindowS, fmapp::Sign::None)) {
      why = file + ": NB_DUPLICATE_WINDOW_S=" + v + ": not a number 1..86400";
      return false;
    }
  }
  return true;
}

std::string natsError(natsStatus s, jsErrCode jerr) {
  const char* last = nats_GetLastError(nullptr);
  std::string text = natsStatus_GetText(s);
  if (last != nullptr && *last != '\0') text += std::string(": ") + last;
  if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
  return text;
}

class Publisher {
public:
  int publish(fmnotify::NotifyBatch& batch) {
    std::lock_guard<std::mutex> g(m_lock);
    std::string why;
    if (!ready(why)) return fail(batch, 0, why);
    jsCtx* js = m_conn->jetStream();
    const std::string& prefix = m_settings.bus.prefix;
    unsigned int first = 0;
    if (m_checkNewest) {
      if (!storedAlready(batch, first, why)) return fail(batch, 0, why);
      m_checkNewest = false;
      if (first > 0) {
        DalvTools::ToolsRunLog("northbound: changes " + std::to_string(batch.records[0].changeSeq) + " to " +
                               std::to_string(batch.records[first - 1].changeSeq) + " (" + messageId(batch.records[0]) +
                               " to " + messageId(batch.records[first - 1]) + ") were in the stream " +
                               m_settings.stream + " already");
      }
    }
    for (unsigned int i = first; i < batch.count; ++i) {
      const fmnotify::NotifyRecord& r = batch.records[i];
      const std::string subject =
          prefix + ".alarm." + std::to_string(r.devType) + "." + std::to_string(r.level);
      const std::string id = messageId(r);
      natsMsg* msg = nullptr;
      natsStatus s = natsMsg_Create(&msg, subject.c_str(), nullptr, r.json, static_cast<int>(r.jsonLength));
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Fm-Change-Seq", std::to_string(r.changeSeq).c_str());
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Fm-Change-Kind", r.changeKind);
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Fm-Alarm-Id", std::to_string(r.alarmRef).c_str());
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Content-Type", "application/json");
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MsgId = id.c_str();
      po.ExpectStream = m_settings.stream.c_str();
      po.MaxWait = m_settings.bus.sendTimeoutMs;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      jsPubAck* ack = nullptr;
      if (s == NATS_OK) s = js_PublishMsg(&ack, js, msg, &po, &jerr);
      // Given again after a failure or a crash: the stream kept the first one.
      if (s == NATS_OK && ack != nullptr && ack->Duplicate) {
        DalvTools::ToolsRunLog("northbound: change " + std::to_string(r.changeSeq) + " (" + id + ") was in the stream " +
                               m_settings.stream + " already");
      }
      natsMsg_Destroy(msg);
      jsPubAck_Destroy(ack);
      if (s != NATS_OK) {
        // A stream removed meanwhile is made again at the next call.
        if (s == NATS_NO_RESPONDERS || jerr == JSStreamNotFoundErr) m_streamReady = false;
        return fail(batch, i, "change " + std::to_string(r.changeSeq) + " to " + subject + ": " + natsError(s, jerr));
      }
    }
    return fmnotify::kNotifyDelivered;
  }

  void stop() {
    std::lock_guard<std::mutex> g(m_lock);
    m_conn.reset();
    m_streamReady = false;
    m_checkNewest = true;
  }

private:
  std::string messageId(const fmnotify::NotifyRecord& r) const {
    return m_settings.bus.prefix + ":" + std::to_string(r.alarmRef) + ":" + std::to_string(r.changeSeq);
  }

  int fail(fmnotify::NotifyBatch& batch, unsigned int delivered, const std::string& why) {
    m_checkNewest = true;
    batch.delivered = delivered;
    std::snprintf(batch.why, sizeof batch.why, "%s", why.c_str());
    return fmnotify::kNotifyRetry;
  }

  // After a failed call, and at the first call, the records given may be in the stream already
  // (stored and the answer lost, or fm_alarmd ended before its cursor moved). They go one after
  // the other, so when the stream's newest message is record i, records 0..i are all stored:
  // `first` is i + 1 (0 when it is none of them). The stream's duplicate window would tell them
  // only until it is over; this holds however long fm_alarmd or the server was away.
  bool storedAlready(const fmnotify::NotifyBatch& batch, unsigned int& first, std::string& why) {
    jsCtx* js = m_conn->jetStream();
    const char* stream = m_settings.stream.c_str();
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, stream, nullptr, &jerr);
    if (s != NATS_OK) {
      why = "stream " + m_settings.stream + ": " + natsError(s, jerr);
      return false;
    }
    const uint64_t newest = si->State.Msgs > 0 ? si->State.LastSeq : 0;
    jsStreamInfo_Destroy(si);
    first = 0;
    if (newest == 0) return true;
    natsMsg* m = nullptr;
    s = js_GetMsg(&m, js, stream, newest, nullptr, &jerr);
    if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) return true;  // removed meanwhile
    if (s != NATS_OK) {
      why = "the newest message of the stream " + m_settings.stream + ": " + natsError(s, jerr);
      return false;
    }
    const char* id = nullptr;
    if (natsMsgHeader_Get(m, "Nats-Msg-Id", &id) == NATS_OK && id != nullptr) {
      for (unsigned int i = 0; i < batch.count && first == 0; ++i) {
        if (messageId(batch.records[i]) == id) first = i + 1;
      }
    }
    natsMsg_Destroy(m);
    return true;
  }

  bool ready(std::string& why) {
    if (!m_conn) {
      // The settings are read again at each attempt until they can be used.
      const std::string file = settingsFile();
      Settings s;
      if (!readSettings(file, s, why)) return false;
      ovix_bus::ConnectionEvents events;
      events.connected = [](const std::string& url) { DalvTools::ToolsRunLog("northbound: connected to " + url); };
      events.disconnected = [] { DalvTools::ToolsRunLog("northbound: disconnected"); };
      m_conn = ovix_bus::Connection::open(s.bus, "fm_alarmd northbound", events, true, why);
      if (!m_conn) {
        why = "cannot use " + file + ": " + why;
        return false;
      }
      m_settings = s;
    }
    if (!m_conn->isConnected()) {
      why = "not connected to " + m_settings.bus.urls.front() + (m_settings.bus.urls.size() > 1 ? " (or the others)" : "");
      return false;
    }
    return m_streamReady || (m_streamReady = ensureStream(why));
  }

  bool ensureStream(std::string& why) {
    jsCtx* js = m_conn->jetStream();
    const std::string subjects = m_settings.bus.prefix + ".alarm.>";
    jsStreamInfo* si = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&si, js, m_settings.stream.c_str(), nullptr, &jerr);
    if (s != NATS_OK && s != NATS_NOT_FOUND && jerr != JSStreamNotFoundErr) {
      why = "stream " + m_settings.stream + ": " + natsError(s, jerr);
      return false;
    }
    if (s != NATS_OK) {
      const char* list[] = {subjects.c_str()};
      jsStreamConfig cfg;
      jsStreamConfig_Init(&cfg);
      cfg.Name = m_settings.stream.c_str();
      cfg.Subjects = list;
      cfg.SubjectsLen = 1;
      // An event stream for any number of readers: kept for BUS_KEEP_S, the oldest going first
      // when BUS_STREAM_MAX_BYTES is reached.
      cfg.Retention = js_LimitsPolicy;
      cfg.Discard = js_DiscardOld;
      cfg.MaxAge = m_settings.bus.keepSeconds * 1000000000ll;
      cfg.MaxBytes = m_settings.bus.streamMaxBytes;
      cfg.Storage = js_FileStorage;
      cfg.Replicas = m_settings.bus.replicas;
      cfg.Duplicates = m_settings.duplicateWindowS * 1000000000ll;
      jerr = static_cast<jsErrCode>(0);
      s = js_AddStream(&si, js, &cfg, nullptr, &jerr);
      if (s == NATS_OK) {
        DalvTools::ToolsRunLog("northbound: made the stream " + m_settings.stream + " for " + subjects);
      } else if (jerr == JSStreamNameExistErr) {
        s = js_GetStreamInfo(&si, js, m_settings.stream.c_str(), nullptr, &jerr);  // made meanwhile
      }
      if (s != NATS_OK) {
        why = "cannot make the stream " + m_settings.stream + ": " + natsError(s, jerr);
        return false;
      }
    }
    bool takes = false;
    for (int i = 0; si->Config != nullptr && i < si->Config->SubjectsLen; ++i) takes = takes || covers(si->Config->Subjects[i], subjects);
    const bool dedup = si->Config != nullptr && si->Config->Duplicates > 0;
    jsStreamInfo_Destroy(si);
    if (!takes) {
      why = "the stream " + m_settings.stream + " does not take the subjects " + subjects;
      return false;
    }
    if (!dedup) {
      why = "the stream " + m_settings.stream + " keeps no message ids (duplicate window 0): a change given again would be kept twice";
      return false;
    }
    return true;
  }

  std::mutex m_lock;
  Settings m_settings;
  std::shared_ptr<ovix_bus::Connection> m_conn;
  bool m_streamReady = false;
  bool m_checkNewest = true;  // look for the records in the stream before publishing (storedAlready)
};

Publisher g_publisher;

int notifyJetStream(fmnotify::NotifyBatch* batch) { return g_publisher.publish(*batch); }

char g_condition[kConditionBytes + 2] = "";
fmnotify::NotifyRow g_table[] = {{g_condition, notifyJetStream}, {nullptr, nullptr}};

}  // namespace

NOTIFY_EXPORT void* GetRemoteNotifyDllDef() {
  char value[sizeof g_condition] = {0};
  int length = sizeof value;
  const std::string file = settingsFile();
  // One byte beyond what fm_alarmd takes: a longer condition is refused there, never cut short.
  if (!file.empty() && OvixGetRegString("NB_CONDITION", value, length, file.c_str()) != 0) {
    std::memcpy(g_condition, value, sizeof g_condition);
  } else {
    g_condition[0] = '\0';
  }
  return g_table;
}

NOTIFY_EXPORT void FmRemoteNotifyStop() { g_publisher.stop(); }
