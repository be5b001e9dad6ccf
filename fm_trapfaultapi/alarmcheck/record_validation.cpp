// Alarm record validation before the record enters the server, and its occurrence times.
#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "fm_trapfaultapi/platform/ne_time.h"

namespace {

// The library's own limit on ExtendInfo; longer texts are cut, not refused.
constexpr std::size_t kMaxExtendInfoLength = 250;

}  // namespace

// Runs the checks in a fixed order and stops at the first one that fails, logging the offending
// value, so a record with several bad fields reports just one of them. The record is not left
// untouched: texts are cut in the caller's record along the way, and a record refused by a later
// check may already have been shortened. A null pointer is refused before any field is read.
bool DalvTools::CheckAlmValid(
    const Ovixfm::FMSmartPoint<Ovixfm::AlmRecord_t, Ovixfm::FMSmartPointPoolLockStrategy<10>>& recordPtr) {
  using Ovixfm::CAlmValidCheck;
  Ovixfm::AlmRecord_t* r = recordPtr.get();
  if (r == nullptr) {
    g_oToolsDebug.RunLog("DalvTools::CheckAlmValid, oAlmRecordPtr is NULL!", 3, "");
    return false;
  }
  if (!CAlmValidCheck::isCategoryValid(r->getCategory())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid category:%d", r->getCategory());
    return false;
  }
  if (!CAlmValidCheck::isFDNValid(r->getFDN())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid FDN:%s", r->getFDN().c_str());
    return false;
  }
  if (!CAlmValidCheck::isNETypeValid(r->getNEType())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid NEType:%d", static_cast<int>(r->getNEType()));
    return false;
  }
  if (!CAlmValidCheck::isFDNValid(r->getNEFDN())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid NEFDN:%s", r->getNEFDN().c_str());
    return false;
  }
  // Both names have passed isFDNValid by this point, so the parent test compares two texts that
  // were each accepted on their own.
  if (!CAlmValidCheck::isFdnParent(r->getNEFDN(), r->getFDN(), true)) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, NEFDN[%s] is not parent of FDN[%s]!", r->getNEFDN().c_str(),
                         r->getFDN().c_str());
    return false;
  }
  if (!CAlmValidCheck::isDevCsnValid(r->getDevCsn())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid DevCsn:%d", static_cast<int>(r->getDevCsn()));
    return false;
  }
  if (!CAlmValidCheck::isAlmLevelValid(r->getLevel())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid Level:%d", r->getLevel());
    return false;
  }
  if (!CAlmValidCheck::isAlmTypeValid(r->getAlarmType())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid AlarmType:%d", r->getAlarmType());
    return false;
  }
  // These four calls have no result to test, so they cannot refuse the record. They come before
  // the AlarmId and link checks, which means that a record refused below has already been through
  // them.
  CAlmValidCheck::resizeAgentId(*r);
  CAlmValidCheck::resizeRootId(*r);
  CAlmValidCheck::resizeHostIP(*r);
  CAlmValidCheck::resizeMOType(*r);
  if (!CAlmValidCheck::isAlmIDValid(r->getAlarmId())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid AlarmId:%d", static_cast<int>(r->getAlarmId()));
    return false;
  }
  // A text of exactly 250 passes unchanged, while one of 251 is cut to 250, logged and still
  // accepted. The log line gives the limit, not the length the text had.
  if (r->getExtendInfo().size() > kMaxExtendInfoLength) {
    Ovixfm::StringResize(r->getExtendInfo(), kMaxExtendInfoLength);
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, ExtendInfo length is greater than %d",
                         static_cast<int>(kMaxExtendInfoLength));
  }
  CAlmValidCheck::resizeAppendInfo(*r);
  if (!CAlmValidCheck::isLinkOIDValid(r->getLinkFDN())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid LinkFDN:%s", r->getLinkFDN().c_str());
    return false;
  }
  if (!CAlmValidCheck::isLinkTypeValid(r->getLinkType())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid LinkType:%d", static_cast<int>(r->getLinkType()));
    return false;
  }
  if (!CAlmValidCheck::isSpecialAlarmStatusValid(r->getSpecialAlmStatus())) {
    g_oToolsDebug.RunLog(3, "DalvTools::CheckAlmValid, invalid specialAlarmStatus:%d",
                         static_cast<int>(r->getSpecialAlmStatus()));
    return false;
  }
  return true;
}

// Fills the three time fields from one UTC time. The record's NEFDN must be set beforehand,
// because the network element's own time is looked up by it. A null record is ignored.
void DalvTools::ConvertAlmTime(int utcTime, Ovixfm::AlmRecord_t* record) {
  if (record == nullptr) return;
  Ovixfm::CMOTimeInfo info;
  Ovixfm::KtFMTimeCondMgr::instance()->GetNECurrentTime(record->getNEFDN(), utcTime, info);
  const long serverDst = Ovixfm::KtFMTimeUtil::GetSvrCurrentDstOffset(utcTime);
  // Both offsets belong to the same utcTime: one comes from the network element's time info, the
  // other from the server.
  const long dst = Ovixfm::KtFMTimeUtil::HabuDstOffset(info.dstOffset, serverDst);
  // The UTC time is stored as given; only the NE time and the DST value are derived.
  record->setOccurUtcTime(utcTime);
  record->setOccurNeTime(info.neTime);
  record->setOccurDst(dst);
}
