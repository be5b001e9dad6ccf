// The bare net-snmp baseline: parse every datagram of a trapgen --dump file with net-snmp
// (community header, then the PDU), free it, and report the CPU time per trap.
//   parse_loop FILE [ROUNDS]
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/snmp_impl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  std::FILE* f = std::fopen(argv[1], "rb");
  if (f == nullptr) return 1;
  std::vector<std::vector<u_char>> packets;
  uint32_t n = 0;
  while (std::fread(&n, sizeof n, 1, f) == 1) {
    std::vector<u_char> p(n);
    if (std::fread(p.data(), 1, n, f) != n) return 1;
    packets.push_back(std::move(p));
  }
  std::fclose(f);
  timespec a{}, b{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  long parsed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (auto& p : packets) {
      u_char community[256];
      size_t clen = sizeof community, len = p.size();
      long version = 0;
      u_char* data = snmp_comstr_parse(p.data(), &len, community, &clen, &version);
      if (data == nullptr) continue;
      netsnmp_pdu* pdu = snmp_pdu_create(0);
      pdu->version = version;
      if (snmp_pdu_parse(pdu, data, &len) == 0) ++parsed;
      snmp_free_pdu(pdu);
    }
  }
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  const double ns = (b.tv_sec - a.tv_sec) * 1e9 + (b.tv_nsec - a.tv_nsec);
  std::printf("%ld %.1f\n", parsed, ns / (parsed > 0 ? parsed : 1));
  return parsed > 0 ? 0 : 1;
}
