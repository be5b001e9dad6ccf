// OID names through net-snmp's MIB parser.
#include "oid_names.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

namespace fmrecv {

namespace {

// Guards g_loaded and the calls into net-snmp's MIB tree made here. It is not recursive, so a
// holder must not call loadMibNames().
std::mutex& mibLock() {
  static std::mutex m;
  return m;
}

// Only success is remembered; a failed load is tried again at the next call.
bool g_loaded = false;

}  // namespace

// A variable set to an empty text counts as not set.
bool mibsRequested() {
  const char* dirs = std::getenv("MIBDIRS");
  const char* mibs = std::getenv("MIBS");
  return (dirs != nullptr && *dirs != '\0') || (mibs != nullptr && *mibs != '\0');
}

bool loadMibNames() {
  std::lock_guard<std::mutex> g(mibLock());
  if (g_loaded) return true;
  if (!mibsRequested()) return false;
  // init_snmp() of the receiver read them already; a tool that never initialised net-snmp reads
  // them here.
  if (get_tree_head() == nullptr) netsnmp_init_mib();
  g_loaded = get_tree_head() != nullptr;
  return g_loaded;
}

// Accepts numbers joined by dots and returns an empty text for anything else, such as a leading
// dot, a letter or more than MAX_OID_LEN numbers.
std::string oidName(const std::string& dotted) {
  if (!loadMibNames()) return "";
  oid name[MAX_OID_LEN];
  std::size_t length = 0;
  for (std::size_t at = 0; at < dotted.size();) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(dotted.c_str() + at, &end, 10);
    if (end == dotted.c_str() + at || length == MAX_OID_LEN) return "";
    name[length++] = static_cast<oid>(v);
    at = static_cast<std::size_t>(end - dotted.c_str());
    if (at < dotted.size() && dotted[at] != '.') return "";
    if (at < dotted.size()) ++at;
  }
  if (length < 2) return "";
  char text[512];
  {
    std::lock_guard<std::mutex> g(mibLock());
    // A result of zero or less, as for a name too long for the buffer, gives no name.
    if (snprint_objid(text, sizeof text, name, length) <= 0) return "";
  }
  const std::string named(text);
  // Numbers only, or only a root node named (the module's part then begins with a number): no name.
  const std::size_t module = named.find("::");
  if (module == std::string::npos || module + 2 >= named.size() ||
      !std::isalpha(static_cast<unsigned char>(named[module + 2]))) {
    return "";
  }
  return named;
}

// Adds the name after the OID that begins a line: "1.3.6.1.2.1.1.1.0 = x" becomes
// "1.3.6.1.2.1.1.1.0 (SNMPv2-MIB::sysDescr.0) = x" when that MIB is loaded. Lines beginning
// otherwise stay as they are.
std::string withOidNames(const std::string& text) {
  if (!loadMibNames()) return text;
  std::string out;
  std::size_t line = 0;
  while (line <= text.size()) {
    std::size_t end = text.find('\n', line);
    if (end == std::string::npos) end = text.size();
    const std::size_t oidEnd = text.find_first_of(" \n", line);
    const std::size_t stop = oidEnd == std::string::npos || oidEnd > end ? end : oidEnd;
    const std::string oid = text.substr(line, stop - line);
    out.append(text, line, stop - line);
    const std::string name = oidName(oid);
    if (!name.empty()) out.append(" (").append(name).append(")");
    out.append(text, stop, end - stop);
    // Leaves before a newline is added, so the output ends with one only if the input did.
    if (end == text.size()) break;
    out += '\n';
    line = end + 1;
  }
  return out;
}

}  // namespace fmrecv
