// trapgen: sends SNMPv2c traps of the sample enterprise with net-snmp's API from one process
// (no fork per trap), at a chosen rate, for tests and the trap-storm benchmark.
//
//   trapgen --target 127.0.0.1:16200 --count N [--rate PER_SECOND] [--first-id ALARM_ID]
//           [--community C] [--fdn NE=7/Board=1] [--v1] [--dump FILE]
// Each trap carries alarm id first-id + i (so every stored alarm can be told apart). --dump
// writes the encoded datagrams (4-byte length, bytes) instead of sending them.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

struct Options {
  std::string target = "127.0.0.1:16200";
  long count = 1;
  double rate = 0;  // 0: as fast as possible
  long firstId = 1001;
  std::string community = "public";
  std::string fdn = "NE=7/Board=1";
  bool v1 = false;
  std::string dump;
};

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kAlarmTrap[] = {1, 3, 6, 1, 4, 1, 99999, 0, 1};
const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 99999};
oid kVarAlarmId[] = {1, 3, 6, 1, 4, 1, 99999, 1, 1};
oid kVarFdn[] = {1, 3, 6, 1, 4, 1, 99999, 1, 2};
oid kVarLevel[] = {1, 3, 6, 1, 4, 1, 99999, 1, 3};
oid kVarTime[] = {1, 3, 6, 1, 4, 1, 99999, 1, 6};

netsnmp_pdu* makeTrap(const Options& o, long index) {
  netsnmp_pdu* pdu = snmp_pdu_create(o.v1 ? SNMP_MSG_TRAP : SNMP_MSG_TRAP2);
  if (o.v1) {
    pdu->enterprise = static_cast<oid*>(std::malloc(sizeof kEnterprise));
    std::memcpy(pdu->enterprise, kEnterprise, sizeof kEnterprise);
    pdu->enterprise_length = sizeof kEnterprise / sizeof(oid);
    pdu->trap_type = 6;
    pdu->specific_type = 1;
    pdu->time = 100;
  } else {
    long uptime = 100;
    snmp_pdu_add_variable(pdu, kSysUpTime, sizeof kSysUpTime / sizeof(oid), ASN_TIMETICKS, &uptime, sizeof uptime);
    snmp_pdu_add_variable(pdu, kSnmpTrapOid, sizeof kSnmpTrapOid / sizeof(oid), ASN_OBJECT_ID, kAlarmTrap,
                          sizeof kAlarmTrap);
  }
  long id = o.firstId + index;
  snmp_pdu_add_variable(pdu, kVarAlarmId, sizeof kVarAlarmId / sizeof(oid), ASN_INTEGER, &id, sizeof id);
  snmp_pdu_add_variable(pdu, kVarFdn, sizeof kVarFdn / sizeof(oid), ASN_OCTET_STR, o.fdn.data(), o.fdn.size());
  long level = 2;
  snmp_pdu_add_variable(pdu, kVarLevel, sizeof kVarLevel / sizeof(oid), ASN_INTEGER, &level, sizeof level);
  long when = 1767225600 + index;
  snmp_pdu_add_variable(pdu, kVarTime, sizeof kVarTime / sizeof(oid), ASN_INTEGER, &when, sizeof when);
  return pdu;
}

int usage() {
  std::fprintf(stderr,
               "usage: trapgen --target HOST:PORT --count N [--rate PER_SECOND] [--first-id ID]\n"
               "               [--community C] [--fdn FDN] [--v1] [--dump FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--v1") {
      o.v1 = true;
    } else if ((v = next()) == nullptr) {
      return usage();
    } else if (a == "--target") {
      o.target = v;
    } else if (a == "--count") {
      o.count = std::atol(v);
    } else if (a == "--rate") {
      o.rate = std::atof(v);
    } else if (a == "--first-id") {
      o.firstId = std::atol(v);
    } else if (a == "--community") {
      o.community = v;
    } else if (a == "--fdn") {
      o.fdn = v;
    } else if (a == "--dump") {
      o.dump = v;
    } else {
      return usage();
    }
  }
  // No MIB files and no configuration are needed to build traps.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  init_snmp("trapgen");
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = o.v1 ? SNMP_VERSION_1 : SNMP_VERSION_2c;
  session.community = reinterpret_cast<u_char*>(const_cast<char*>(o.community.c_str()));
  session.community_len = o.community.size();
  session.peername = const_cast<char*>(o.target.c_str());
  session.callback = nullptr;

  if (!o.dump.empty()) {
    std::FILE* out = std::fopen(o.dump.c_str(), "wb");
    if (out == nullptr) return 1;
    for (long i = 0; i < o.count; ++i) {
      netsnmp_pdu* pdu = makeTrap(o, i);
      u_char* packet = nullptr;
      size_t length = 0, offset = 0;
      pdu->version = session.version;
      pdu->community = reinterpret_cast<u_char*>(strdup(o.community.c_str()));
      pdu->community_len = o.community.size();
      if (snmp_build(&packet, &length, &offset, &session, pdu) != 0) return 1;
      // With reverse encoding the message ends at packet + length.
      const uint32_t n = static_cast<uint32_t>(offset);
      std::fwrite(&n, sizeof n, 1, out);
      std::fwrite(packet + length - offset, 1, offset, out);
      std::free(packet);
      snmp_free_pdu(pdu);
    }
    std::fclose(out);
    return 0;
  }

  netsnmp_session* ss = snmp_open(&session);
  if (ss == nullptr) {
    snmp_sess_perror("trapgen", &session);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < o.count; ++i) {
    if (o.rate > 0) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(i) / o.rate));
      std::this_thread::sleep_until(due);
    }
    netsnmp_pdu* pdu = makeTrap(o, i);
    if (snmp_send(ss, pdu) == 0) {  // snmp_send frees the PDU only when it succeeds
      snmp_free_pdu(pdu);
      snmp_perror("trapgen: snmp_send");
      snmp_close(ss);
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "trapgen: %ld traps in %.3f s (%.0f/s)\n", o.count, seconds, o.count / (seconds > 0 ? seconds : 1));
  snmp_close(ss);
  return 0;
}
