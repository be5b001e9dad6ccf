// IP address texts: recognising, comparing and ordering them; dotted text of a number; the host's
// name and the server's floating address.
#include <netinet/in.h>
#include <unistd.h>

#include <ace/OS_NS_stdio.h>

#include <cstdlib>
#include <cstring>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/platform/msgutil.h"
#include "fm_trapfaultapi/platform/ovixtaskmgr.h"
#include "fm_trapfaultapi/platform/snmp_ip_address.h"

namespace {

// A 16-byte IPv6 address, copied byte for byte.
struct Dalvin6_addr {
  unsigned char bytes[16];
};

char g_szDottedIp[128];  // ConvertIp_nToA's result, shared by all callers

bool isFamily(const std::string& text, IpAddress::version_type family) {
  const IpAddress address(text);
  return address.valid() && address.get_ip_version() == family;
}

unsigned int ipv4Number(const std::string& text) {
  unsigned int number = 0;
  VokCvtIPV4Dot2Ul(text, number);
  return number;
}

Dalvin6_addr ipv6Bytes(const std::string& text) {
  in6_addr address{};
  VokCvtIPV6Colon2Addr(text, address);
  Dalvin6_addr out;
  std::memcpy(out.bytes, &address, sizeof out.bytes);
  return out;
}

// Rank of a text in ipLess: the families never mix, so the order stays transitive.
enum Kind { kIpv4 = 0, kIpv6 = 1, kOther = 2 };

Kind kindOf(const std::string& text) {
  const IpAddress address(text);
  if (!address.valid()) return kOther;
  return address.get_ip_version() == IpAddress::version_ipv4 ? kIpv4 : kIpv6;
}

}  // namespace

int DalvTools::IsIPV4(const std::string& text) { return isFamily(text, IpAddress::version_ipv4) ? 1 : 0; }

int DalvTools::IsIPV6(const std::string& text) { return isFamily(text, IpAddress::version_ipv6) ? 1 : 0; }

int DalvTools::BIPEquals(const std::string& a, const std::string& b) {
  if (IsIPV4(a) && IsIPV4(b)) return ipv4Number(a) == ipv4Number(b) ? 1 : 0;
  if (IsIPV6(a) && IsIPV6(b)) return std::memcmp(ipv6Bytes(a).bytes, ipv6Bytes(b).bytes, 16) == 0 ? 1 : 0;
  return 0;
}

bool ipLess(const std::string& a, const std::string& b) {
  const Kind ka = kindOf(a);
  const Kind kb = kindOf(b);
  if (ka != kb) return ka < kb;
  if (ka == kIpv4) return ipv4Number(a) < ipv4Number(b);
  if (ka == kIpv6) return std::memcmp(ipv6Bytes(a).bytes, ipv6Bytes(b).bytes, 16) < 0;
  return a < b;
}

char* DalvTools::ConvertIp_nToA(unsigned int address) {
  ACE_OS::snprintf(g_szDottedIp, sizeof g_szDottedIp, "%d.%d.%d.%d", static_cast<int>((address >> 24) & 0xFF),
                   static_cast<int>((address >> 16) & 0xFF), static_cast<int>((address >> 8) & 0xFF),
                   static_cast<int>(address & 0xFF));
  return g_szDottedIp;
}

std::string DalvTools::VokGetHostName() {
  char name[256] = {0};
  // gethostname may leave a cut name unterminated; the last byte stays 0.
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "localhost";
}

int DalvTools::VokGetFlowIP(std::string& address) {
  std::string root;
  if (VokGetRootPath(root) == 0) {
    ToolsRunLog("Get $OVIX fail!");
    return 0;
  }
  // The root already ends with "/".
  const std::string file = root + "etc/conf/vokfloatip.cfg";
  char value[128] = {0};
  int length = sizeof value;
  if (OvixGetRegString("ENABLE_FLOAT_IP", value, length, file.c_str()) == 0 || std::strtol(value, nullptr, 10) != 1) return 0;
  length = sizeof value;
  if (OvixGetRegString("FLOAT_IP", value, length, file.c_str()) == 0) return 0;
  if (length < 7) {
    ToolsRunLog("float ip invalid, ip length < 7");
    return 0;
  }
  ToolsRunLog(std::string("Use Float ip:") + value);
  address = value;
  return 1;
}
