// The sample trap plug-in: the reference for plug-in authors.
//
// It takes every trap of devices of types 12 and 14 (two device-type rows) and makes an alarm
// of the traps of the sample enterprise 1.3.6.1.4.1.99999:
//   SNMPv2c snmpTrapOID.0 = 1.3.6.1.4.1.99999.0.1, or SNMPv1 enterprise 1.3.6.1.4.1.99999 with
//   specific trap 1; varbinds under 1.3.6.1.4.1.99999.1:
//     .1 alarm id (Integer, required)      .2 object FDN (OctetString, required)
//     .3 level (Integer)                   .4 category (Integer, default 1)
//     .5 alarm type (Integer, default 1)   .6 occurrence time, UTC seconds (default: now)
//     .7 extend info (OctetString)
// The level, when the trap has none, and the alarm's name come from the alarm's static
// configuration (device type, alarm id).
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapreceiver/trap_plugin.h"

#define SAMPLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using fmrecv::TrapContext;
using fmrecv::Varbind;

const std::string kEnterprise = "1.3.6.1.4.1.99999";
const std::string kAlarmTrap = "1.3.6.1.4.1.99999.0.1";
// The varbinds of a sample alarm: 1.3.6.1.4.1.99999.1.<field>.
const std::string kFieldPrefix = "1.3.6.1.4.1.99999.1.";
enum Field { kAlarmId = 1, kFdn, kLevel, kCategory, kAlarmType, kOccurTime, kExtendInfo, kFieldCount };

// The trap's binding of each field, filed in one pass over the bindings: the first whose OID is
// the field's OID or one of its instances (".0" and so on), as Trap::find would give it; null
// where the trap has none.
struct Fields {
  const Varbind* of[kFieldCount] = {};

  explicit Fields(const fmrecv::Trap& trap) {
    const std::size_t n = kFieldPrefix.size();
    for (const Varbind& v : trap.varbinds) {
      if (v.oid.size() <= n || v.oid.compare(0, n, kFieldPrefix) != 0) continue;
      // Every field is a single digit, followed by the OID's end or an instance.
      const char field = v.oid[n];
      if (field < '1' || field >= '0' + kFieldCount || (v.oid.size() > n + 1 && v.oid[n + 1] != '.')) continue;
      const Varbind*& slot = of[field - '0'];
      if (slot == nullptr) slot = &v;
    }
  }

  long long number(Field f, long long fallback) const {
    const Varbind* v = of[f];
    if (v == nullptr || (v->type != Varbind::Integer && v->type != Varbind::Unsigned)) return fallback;
    return v->number;
  }

  const std::string* text(Field f) const {
    const Varbind* v = of[f];
    return v != nullptr && v->type == Varbind::OctetString ? &v->text : nullptr;
  }
};

bool isSampleAlarm(const fmrecv::Trap& trap) {
  if (trap.version == 1) return trap.trapOid == kEnterprise && trap.generic == 6 && trap.specific == 1;
  return trap.trapOid == kAlarmTrap;
}

using RecordPtr = Ovixfm::FMSmartPoint<Ovixfm::AlmRecord_t, Ovixfm::FMSmartPointPoolLockStrategy<10>>;

struct PerThread {
  RecordPtr record{new Ovixfm::AlmRecord_t};
  fmrecv::StoredAlarm alarm;
};

// Every thread's state, freed when the library is unloaded.
struct AllThreads {
  std::mutex lock;
  std::vector<std::unique_ptr<PerThread>> states;
};

AllThreads& allThreads() {
  static AllThreads all;
  return all;
}

// Not inlined: the compiler would look the thread's storage up again after every call that
// uses it (a thread_local of a shared library costs a call to find). The thread keeps a plain
// pointer, not a thread_local object with a destructor: a destructor still due at a thread's
// end keeps the library in the process, so a reload could never unload this plug-in.
__attribute__((noinline)) PerThread& perThread() {
  static thread_local PerThread* mine = nullptr;
  if (mine == nullptr) {
    auto made = std::make_unique<PerThread>();
    mine = made.get();
    AllThreads& all = allThreads();
    std::lock_guard<std::mutex> g(all.lock);
    all.states.push_back(std::move(made));
  }
  return *mine;
}

int processTrap(TrapContext& ctx) {
  const fmrecv::Trap& trap = *ctx.trap;
  if (!isSampleAlarm(trap)) return fmrecv::kTrapIgnored;
  const Fields fields(trap);
  const long long alarmId = fields.number(kAlarmId, -1);
  const std::string* fdn = fields.text(kFdn);
  if (alarmId < 0 || fdn == nullptr) return fmrecv::kTrapInvalid;

  const AlmStaticConStrc* cfg = nullptr;
  if (ctx.alarmConfig != nullptr) {
    auto g = ctx.alarmConfig->find(ctx.devType);
    if (g != ctx.alarmConfig->end()) {
      auto a = g->second.find(static_cast<unsigned int>(alarmId));
      if (a != g->second.end()) cfg = &a->second;
    }
  }
  const long long level = fields.number(kLevel, cfg != nullptr ? cfg->AlarmLevel : 0);

  // One record and one alarm per thread, refilled for every trap: the strings keep their buffers,
  // so a trap costs no allocation here, and threads calling at once share nothing.
  PerThread& mine = perThread();
  RecordPtr& record = mine.record;
  fmrecv::StoredAlarm& alarm = mine.alarm;
  record->setCategory(static_cast<char>(fields.number(kCategory, 1)));
  record->setAlarmType(static_cast<char>(fields.number(kAlarmType, 1)));
  record->setLevel(static_cast<char>(level));
  record->setDevCsn(ctx.devId);
  record->setAlarmId(static_cast<long>(alarmId));
  record->setNEType(static_cast<long>(ctx.devType));
  record->setNEFDN(ctx.neFdn);
  record->setFDN(*fdn);
  if (const std::string* extend = fields.text(kExtendInfo)) {
    record->setExtendInfo(*extend);
  } else {
    record->getExtendInfo().clear();
  }
  record->setHostIP(trap.sourceIp);
  if (!DalvTools::CheckAlmValid(record)) return fmrecv::kTrapInvalid;

  const long long utc = fields.number(kOccurTime, static_cast<long long>(std::time(nullptr)));
  DalvTools::ConvertAlmTime(static_cast<int>(utc), record.get());

  // The alarm's common fields: device, alarm id and level, as a field OID text.
  FaultCommFieldStrc common[3];
  common[0].fieldID = 1;
  common[0].fieldValue = ctx.devId;
  common[1].fieldID = 2;
  common[1].fieldValue = static_cast<uint32_t>(alarmId);
  common[2].fieldID = 3;
  common[2].fieldValue = static_cast<uint32_t>(record->getLevel());

  alarm.devId = ctx.devId;
  alarm.devType = ctx.devType;
  alarm.alarmId = static_cast<unsigned int>(alarmId);
  if (cfg != nullptr) {
    alarm.alarmName.assign(cfg->AlarmName);
  } else {
    alarm.alarmName.clear();
  }
  alarm.level = record->getLevel();
  alarm.category = record->getCategory();
  alarm.alarmType = record->getAlarmType();
  alarm.neFdn.assign(record->getNEFDN());
  alarm.fdn.assign(record->getFDN());
  alarm.occurUtc = record->getOccurUtcTime();
  alarm.occurNeTime = record->getOccurNeTime();
  alarm.occurDst = record->getOccurDst();
  DalvTools::ParamsToOID(common, 3, alarm.fieldText);
  alarm.extendInfo.assign(record->getExtendInfo());
  alarm.sourceIp.assign(trap.sourceIp);
  ctx.sink->emit(alarm);
  return fmrecv::kTrapAlarm;
}

// Writable texts: the loader trims them in place.
char g_type12[] = "12";
char g_type14[] = " 14 ";

fmrecv::TrapProcRow g_table[] = {
    {g_type12, nullptr, nullptr, nullptr, &processTrap},
    {g_type14, nullptr, nullptr, nullptr, &processTrap},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int g_reloads = 0;

}  // namespace

SAMPLE_EXPORT void RegisterNEType() {}

SAMPLE_EXPORT void* GetDevTrapProcDef() { return g_table; }

// The sample keeps no parser script; a reload only counts. 0 = reloaded.
SAMPLE_EXPORT int reloadParserScript(std::string script) {
  (void)script;
  ++g_reloads;
  return 0;
}
