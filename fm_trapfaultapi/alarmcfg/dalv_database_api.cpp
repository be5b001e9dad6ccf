// Alarm expression configuration loader (tbl_alm_exp_info) and the packed severity/function byte.
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>
#include <tuple>
#include <utility>

#include "fm_trapfaultapi/alarmcfg/pos_info.h"
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/debugkit.h"
#include "fm_trapfaultapi/platform/fmdb.h"

namespace {

constexpr const char* kWho = "DalvDBTools::GetAlarmStaticCfg";
constexpr int kTraceLevel = 5;
constexpr int kTraceModule = 16;

void traceLine(const char* format) {
  Ovixcommon::TraceClient* client = Ovixcommon::TraceClient::instance();
  if (!client->checkValid(kTraceLevel, kTraceModule)) return;
  std::string body;
  Ovixcommon::TraceClient::setBody(body, format, kWho);
  client->trace(kTraceLevel, kTraceModule, body);
}

std::string alarmCfgQuery() {
  return std::string("select GroupID, AlarmID, AlarmLevel, DefineField, ExpFormat, ClearStrategy, AlarmName from ") +
         Ovixfmdb::CDBMaintain::getFullTblNamePre() + "tbl_alm_exp_info" + "  where ExpFormat like '%#%' " +
         " order by GroupID, AlarmID ";
}

using AlarmCfgMap = std::map<unsigned int, std::map<unsigned int, AlmStaticConStrc>>;

bool readRows(SAConnection* conn, AlarmCfgMap& cfg);

}  // namespace

bool DalvDBTools::GetAlarmStaticCfg(AlarmCfgMap& cfg) {
  m_oDebug.RunLog(3, "enter into DalvDBTools::GetAlarmStaticCfg ");
  bool result = true;
  try {
    // Bounds concurrent database users for the whole load; released on every way out.
    Ovixfmdb::CFMThreadLimitSingle limit("dalv_database_api", 47);
    Ovixfmdb::CDBMaintain* db = Ovixfmdb::CDBMaintain::instance();
    SAConnectionPool* pool = db->GetDBPool();
    if (pool == nullptr) {
      if (db->Init(5) != Ovixfmdb::FMDB_SUCCESS) {
        traceLine("%s:FMDB_CONNECTION_GUARD_WITH_LOGERR get database connection fail!");
        return false;
      }
      pool = db->GetDBPool();
    }
    std::unique_ptr<Ovixfmdb::FMAutoTransaction> tx;
    try {
      tx.reset(new Ovixfmdb::FMAutoTransaction(pool, db->getConnPoolTimeOut()));
    } catch (const SAException& e) {
      traceLine("%s: get database throw SAException!");
      Ovixfmdb::CFMDBTools::showDBErrMsg(e, "FMDB_CONNECTION_GUARD_WITH_LOGERR");
      return false;
    }
    SAPooledConnection* conn = tx->getConn();
    if (conn == nullptr || !conn->isConnected()) {
      traceLine("%s: get database connection fail!");
      return false;
    }
    result = readRows(conn->connection(), cfg);
  } catch (const SAException& e) {
    Ovixfmdb::CFMDBTools::showDBErrMsg(e, "DalvDBTools::GetAlarmStaticCfg.");
    m_oDebug.RunLog(1, "DalvDBTools::GetAlarmStaticCfg try to connect to database exception occur!");
    return false;
  }
  return result;
}

void DalvDBTools::VokModifySevAndFunc(unsigned char& value) {
  unsigned int high = (value >> 4) & 0x0Fu;
  const unsigned int low = value & 0x0Fu;
  if (high == 0) high = low;
  value = static_cast<unsigned char>(high * 16u + low);
}

namespace {

// The query's columns in select order; looked up by name once per load.
enum Column { kGroupID, kAlarmID, kAlarmLevel, kDefineField, kExpFormat, kClearStrategy, kAlarmName, kColumns };
constexpr const char* kColumnNames[kColumns] = {"GroupID",   "AlarmID",       "AlarmLevel", "DefineField",
                                                "ExpFormat", "ClearStrategy", "AlarmName"};

// Fills `rec` (fresh) from the current row with the loader's adjustments; 0 when the position
// text is bad (logged), and the load ends there.
int readRecord(const SAField* const* col, uint32_t groupId, uint32_t alarmId, AlmStaticConStrc& rec) {
  rec.GroupID = groupId;
  rec.AlarmID = alarmId;
  rec.AlarmLevel = static_cast<uint8_t>(col[kAlarmLevel]->asShort());
  rec.DefineField = static_cast<uint8_t>(col[kDefineField]->asShort());
  rec.ExpFormat = col[kExpFormat]->asString();
  rec.ClearStrategy = static_cast<uint8_t>(col[kClearStrategy]->asShort());
  rec.AlarmName = col[kAlarmName]->asString();
  if (rec.ClearStrategy != 0) {
    rec.DefineField = 1;
  } else if (rec.DefineField > 20) {
    rec.DefineField = 20;
  }
  // The position text parsed as VokParsePosInfo does; its lists would be discarded, so only
  // the count of positions is kept.
  std::size_t resources = 0;
  if (fm_alarmcfg::checkPosInfo(rec.AlarmID, rec.GroupID, rec.ExpFormat, resources) == 0) return 0;
  rec.PosFieldNum = static_cast<uint8_t>(resources + 1);
  return 1;
}

bool readRows(SAConnection* conn, AlarmCfgMap& cfg) {
  const std::string sql = alarmCfgQuery();
  SACommand cmd(conn, sql);
  cmd.setCommandText(sql);
  cmd.Execute();
  // Rows arrive ordered by GroupID, AlarmID: hinting at the last group and at the end of the
  // inner map makes each insert amortised constant time, with the same first-row-wins result.
  auto group = cfg.end();
  // Working record for a row whose pair is already loaded: it is checked, then dropped.
  std::unique_ptr<AlmStaticConStrc> owned(new (std::nothrow) AlmStaticConStrc);
  AlmStaticConStrc* rec = owned.get();
  if (rec == nullptr) {
    std::printf("Out of Memory,fail! ");
    return false;
  }
  // Columns resolved by name at the first row (where a missing one throws as before); the
  // command's fields stay put until it closes, and a closed command already fails in FetchNext.
  const SAField* col[kColumns] = {};
  while (cmd.isResultSet() && cmd.FetchNext()) {
    if (col[0] == nullptr) {
      for (int c = 0; c < kColumns; ++c) col[c] = &cmd.Field(kColumnNames[c]);
    }
    const uint32_t groupId = static_cast<uint32_t>(col[kGroupID]->asLong());
    const uint32_t alarmId = static_cast<uint32_t>(col[kAlarmID]->asLong());
    if (group == cfg.end() || group->first != groupId) group = cfg.find(groupId);
    const bool newGroup = group == cfg.end();
    if (newGroup) group = cfg.emplace(groupId, std::map<unsigned int, AlmStaticConStrc>()).first;
    std::map<unsigned int, AlmStaticConStrc>& inner = group->second;
    auto hint = inner.end();
    if (!inner.empty() && std::prev(hint)->first >= alarmId) hint = inner.lower_bound(alarmId);
    if (hint != inner.end() && hint->first == alarmId) {
      *rec = AlmStaticConStrc();
      if (readRecord(col, groupId, alarmId, *rec) == 0) return false;
      continue;
    }
    // Read straight into the new entry (no record copied per row); it is removed again if the
    // row fails, so the map ends as if only good rows had been inserted.
    auto slot = inner.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(alarmId), std::forward_as_tuple());
    int ok = 0;
    try {
      ok = readRecord(col, groupId, alarmId, slot->second);
    } catch (...) {
      inner.erase(slot);
      if (newGroup) cfg.erase(group);
      throw;
    }
    if (ok == 0) {
      inner.erase(slot);
      if (newGroup) cfg.erase(group);
      return false;
    }
  }
  return true;
}

}  // namespace
