// CVokCommDBEngine over the alarm database: devices, node paths, device types.
#include <string>

#include "fm_trapfaultapi/platform/commdb.h"
#include "fm_trapfaultapi/platform/fm_common.h"
#include "commdb_connection.h"

namespace {

// Every prefix of `fdn` that ends at a separator boundary, longest first (the FDN itself first).
std::vector<std::string> boundaryPrefixes(const std::string& fdn, const std::string& separators) {
  // Each character of separators counts as a separator on its own. With "," the text "A=1,B=2,C=3"
  // gives itself, then "A=1,B=2", then "A=1".
  std::vector<std::string> prefixes{fdn};
  // The index runs from the last character down to 1, so a separator in first place never yields
  // an empty prefix, and an empty or one-character text gives only itself.
  for (std::size_t i = fdn.size(); i-- > 1;) {
    if (separators.find(fdn[i]) != std::string::npos) prefixes.push_back(fdn.substr(0, i));
  }
  return prefixes;
}

}  // namespace

const std::string& CVokCommDBEngine::GetModuleName() {
  static const std::string name = "fm_trapfaultapi";
  return name;
}

// The module name is ignored: every caller shares one engine, created on the first call.
CVokCommDBEngine* CVokCommDBEngine::Instance(const std::string& /*module*/) {
  static auto* engine = new CVokCommDBEngine;  // lives as long as the process
  return engine;
}

std::string CVokCommDBEngine::GetNEDNSeparator() {
  counted();
  return Ovixfm::neDnSeparatorSetting();
}

// Finds the device itself or its nearest known ancestor: all prefixes go into one query and the
// longest stored FDN wins. A failed query and no match both give -1, and devId is then left
// untouched.
int CVokCommDBEngine::AdpFDN2DevID(const std::string& fdn, unsigned int& devId) {
  counted();
  if (fdn.empty()) return -1;
  const std::vector<std::string> prefixes = boundaryPrefixes(fdn, Ovixfm::neDnSeparatorSetting());
  long found = -1;
  std::size_t bestLength = 0;
  const bool ok = commdb::query(
      "select DevID, FDN from %stbl_comm_device where FDN in (" + commdb::placeholders(prefixes.size()) + ")",
      [&](SACommand& cmd) {
        // Bind positions count from 1, and there must be one for each placeholder generated above.
        for (std::size_t i = 0; i < prefixes.size(); ++i) cmd.bind(static_cast<int>(i + 1), prefixes[i]);
      },
      [&](SACommand& cmd) {
        const std::string f = cmd.Field("FDN").asString();
        // The query sets no row order, so lengths are compared here: if "A=1" and "A=1,B=2" both
        // come back, the second wins in either order. The test on found lets the first row in
        // whatever its length.
        if (f.size() > bestLength || found < 0) {
          bestLength = f.size();
          found = cmd.Field("DevID").asLong();
        }
      });
  if (!ok || found < 0) return -1;
  devId = static_cast<unsigned int>(found);
  return 0;
}

// Returns -2 when the query fails and -1 when no row has this DevID; fdn is written only on
// success.
int CVokCommDBEngine::AdpDevID2FDN(unsigned int devId, std::string& fdn) {
  counted();
  bool found = false;
  std::string value;
  const bool ok = commdb::query(
      "select FDN from %stbl_comm_device where DevID = ?", [&](SACommand& cmd) { cmd.bind(1, static_cast<long long>(devId)); },
      [&](SACommand& cmd) {
        if (!found) value = cmd.Field("FDN").asString();
        found = true;
      });
  if (!ok) return -2;
  if (!found) return -1;
  fdn = value;
  return 0;
}

// Matches the whole FDN only, with no fallback to a parent as in AdpFDN2DevID.
int CVokCommDBEngine::AdpFDN2NodeID(const std::string& fdn, std::string& nodePath) {
  counted();
  bool found = false;
  std::string value;
  const bool ok = commdb::query(
      "select NodePath from %stbl_comm_nodepath where FDN = ?", [&](SACommand& cmd) { cmd.bind(1, fdn); },
      [&](SACommand& cmd) {
        if (!found) value = cmd.Field("NodePath").asString();
        found = true;
      });
  if (!ok || !found) return -1;
  nodePath = value;
  return 0;
}

int CVokCommDBEngine::AdpSplitDevType(unsigned int configuredType, unsigned short& realType, int& mainType) {
  counted();
  bool found = false;
  long real = 0, main = 0;
  const bool ok = commdb::query(
      "select RealType, MainType from %stbl_comm_devtype where ConfigType = ?",
      [&](SACommand& cmd) { cmd.bind(1, static_cast<long long>(configuredType)); },
      [&](SACommand& cmd) {
        if (found) return;
        real = cmd.Field("RealType").asLong();
        main = cmd.Field("MainType").asLong();
        found = true;
      });
  // Both outputs are set together after this check, so a caller never sees just one of them
  // changed.
  if (!ok || !found) return -1;
  realType = static_cast<unsigned short>(real);
  mainType = static_cast<int>(main);
  return 0;
}

// When several devices share a source address, the ordering makes the lowest DevID win, as only
// the first row is kept.
int CVokCommDBEngine::AdpIP2DevID(const std::string& sourceIp, unsigned int& devId, unsigned int& devType) {
  counted();
  bool found = false;
  long id = 0, type = 0;
  const bool ok = commdb::query(
      "select DevID, DevType from %stbl_comm_device where SourceIP = ? order by DevID",
      [&](SACommand& cmd) { cmd.bind(1, sourceIp); },
      [&](SACommand& cmd) {
        if (found) return;
        id = cmd.Field("DevID").asLong();
        type = cmd.Field("DevType").asLong();
        found = true;
      });
  if (!ok) return -2;
  if (!found) return -1;
  devId = static_cast<unsigned int>(id);
  devType = static_cast<unsigned int>(type);
  return 0;
}

bool CVokCommDBEngine::AdpReadDevices(const std::function<void(const DeviceRow&)>& row, std::string& why) {
  counted();
  // One record is reused for all rows, so a callback must copy what it wants to keep beyond its
  // call.
  DeviceRow r;
  return commdb::query(
      "select DevID, DevType, FDN, SourceIP from %stbl_comm_device order by DevID", [](SACommand&) {},
      [&](SACommand& cmd) {
        // Fields are read by position, counted from 1, so these numbers must follow the column
        // order of the select.
        r.devId = static_cast<unsigned int>(cmd.Field(1).asLong());
        r.devType = static_cast<unsigned int>(cmd.Field(2).asLong());
        r.fdn = cmd.Field(3).asString();
        r.sourceIp = cmd.Field(4).asString();
        row(r);
      },
      &why);
}
