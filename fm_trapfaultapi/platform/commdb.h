// CVokCommDBEngine: the common database engine that knows devices, their FDNs, node paths and
// device types. Its tables live in the alarm database (see db/ for the schema):
//   tbl_comm_device    DevID, DevType, FDN, SourceIP    one row per managed device
//   tbl_comm_nodepath  FDN, NodePath                    node path of an object's FDN
//   tbl_comm_devtype   ConfigType, RealType, MainType   real type behind a configured type
// The NE DN separator is the setting NE_DN_SEPARATOR (default "/"). Every query binds its values.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "fm_trapfaultapi/platform/export.h"

class OVIX_API CVokCommDBEngine {
public:
  // The module name under which Instance gives the engine.
  static const std::string& GetModuleName();
  // The engine of `module`; never null (one engine per process, whatever the name).
  static CVokCommDBEngine* Instance(const std::string& module);

  // The device whose FDN is the longest prefix of `fdn` ending at a separator boundary (or
  // equal to it). 0 with `devId` set when found; -1 (devId untouched) when none or on a
  // database failure.
  int AdpFDN2DevID(const std::string& fdn, unsigned int& devId);
  // The FDN of device `devId`: 0 with `fdn` set, -1 (untouched) when unknown, -2 (untouched)
  // when the database could not be asked.
  int AdpDevID2FDN(unsigned int devId, std::string& fdn);
  // The node path stored for `fdn`: 0 with `nodePath` set, -1 (untouched) when none.
  int AdpFDN2NodeID(const std::string& fdn, std::string& nodePath);
  // The separator characters of node paths and FDNs.
  std::string GetNEDNSeparator();
  // The real (and main) type behind a configured device type: 0 when the type is in the
  // device-type table, -1 (outputs untouched) when not.
  int AdpSplitDevType(unsigned int configuredType, unsigned short& realType, int& mainType);
  // The device that sends traps from `sourceIp` (a textual address): 0 with `devId` and
  // `devType` set, -1 when unknown, -2 (outputs untouched) when the database could not be asked.
  int AdpIP2DevID(const std::string& sourceIp, unsigned int& devId, unsigned int& devType);

  // One row of tbl_comm_device.
  struct DeviceRow {
    unsigned int devId = 0;
    unsigned int devType = 0;
    std::string fdn;
    std::string sourceIp;
  };
  // Reads the whole device table in DevID order, handing each row to `row` (a caller that keeps
  // its own copy of the devices asks once instead of once per address). True when every row was
  // read; false with the database's reason in `why`, and no run-log line, when it could not be.
  bool AdpReadDevices(const std::function<void(const DeviceRow&)>& row, std::string& why);

  // Number of engine operations called so far (lets tests see whether a caller asked at all).
  unsigned long callCount() const { return m_calls.load(std::memory_order_relaxed); }

private:
  CVokCommDBEngine() = default;
  void counted() { m_calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<unsigned long> m_calls{0};
};
