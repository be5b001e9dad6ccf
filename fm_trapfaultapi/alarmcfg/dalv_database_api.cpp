// Alarm expression configuration loader (tbl_alm_exp_info) and the packed severity/function byte.
#include <cstdio>
#include <iterator>
#include <memory>
#include <new>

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

bool readRows(SAConnection* conn, AlarmCfgMap& cfg) {
  const std::string sql = alarmCfgQuery();
  SACommand cmd(conn, sql);
  cmd.setCommandText(sql);
  cmd.Execute();
  // Rows arrive ordered by GroupID, AlarmID: hinting at the last group and at the end of the
  // inner map makes each insert amortised constant time, with the same first-row-wins result.
  auto group = cfg.end();
  // One working record for the whole load, back to its defaults for every row: the same result
  // as a fresh record per row without an allocation per row.
  std::unique_ptr<AlmStaticConStrc> owned(new (std::nothrow) AlmStaticConStrc);
  AlmStaticConStrc* rec = owned.get();
  if (rec == nullptr) {
    std::printf("Out of Memory,fail! ");
    return false;
  }
  bool fresh = true;
  while (cmd.isResultSet() && cmd.FetchNext()) {
    if (!fresh) *rec = AlmStaticConStrc();
    fresh = false;
    rec->GroupID = static_cast<uint32_t>(cmd.Field("GroupID").asLong());
    rec->AlarmID = static_cast<uint32_t>(cmd.Field("AlarmID").asLong());
    rec->AlarmLevel = static_cast<uint8_t>(cmd.Field("AlarmLevel").asShort());
    rec->DefineField = static_cast<uint8_t>(cmd.Field("DefineField").asShort());
    rec->ExpFormat = cmd.Field("ExpFormat").asString();
    rec->ClearStrategy = static_cast<uint8_t>(cmd.Field("ClearStrategy").asShort());
    rec->AlarmName = cmd.Field("AlarmName").asString();
    if (rec->ClearStrategy != 0) {
      rec->DefineField = 1;
    } else if (rec->DefineField > 20) {
      rec->DefineField = 20;
    }
    // The position text parsed as VokParsePosInfo does; its lists would be discarded, so only
    // the count of positions is kept. A failure has been logged and ends the load.
    std::size_t resources = 0;
    if (fm_alarmcfg::checkPosInfo(rec->AlarmID, rec->GroupID, rec->ExpFormat, resources) == 0) return false;
    rec->PosFieldNum = static_cast<uint8_t>(resources + 1);
    if (group == cfg.end() || group->first != rec->GroupID) group = cfg.find(rec->GroupID);
    if (group == cfg.end()) {
      group = cfg.emplace(rec->GroupID, std::map<unsigned int, AlmStaticConStrc>()).first;
    }
    std::map<unsigned int, AlmStaticConStrc>& inner = group->second;
    auto hint = inner.end();
    if (!inner.empty() && std::prev(hint)->first >= rec->AlarmID) hint = inner.lower_bound(rec->AlarmID);
    if (hint == inner.end() || hint->first != rec->AlarmID) inner.emplace_hint(hint, rec->AlarmID, std::move(*rec));
  }
  return true;
}

}  // namespace
