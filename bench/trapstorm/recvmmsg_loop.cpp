// The kernel's floor for receiving traps: one UDP socket, poll and recvmmsg in batches of 64 into
// fixed buffers, as fm_trapreceiver's receive worker reads them (with its pause after a short
// batch), and nothing done with a datagram but counting it. Exits after N datagrams (or an idle
// second after the first) and prints the count and its CPU time per datagram in ns.
//   recvmmsg_loop PORT N RCVBUF_BYTES
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "loop_cpu.h"

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kSlot = 65536;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const int port = std::atoi(argv[1]);
  const long want = std::atol(argv[2]);
  const int rcvbuf = std::atoi(argv[3]);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<unsigned short>(port));
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the receiver sets its buffer: past net.core.rmem_max where allowed (root), else up to it.
  if (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  }
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("recvmmsg_loop");
    return 1;
  }
  std::vector<unsigned char> buffers(kBatch * kSlot);
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_storage from[kBatch];
  std::printf("ready\n");
  std::fflush(stdout);
  long got = 0;
  double start = -1;
  while (got < want) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 1000);
    if (ready == 0 && start >= 0) break;  // idle for a second after the first: the rest is lost
    if (ready <= 0) continue;
    if (start < 0) start = processCpuNs();
    int n = 0;
    do {
      for (int i = 0; i < kBatch; ++i) {
        iovs[i] = {buffers.data() + i * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
      if (n > 0) got += n;
    } while (n == kBatch);
    if (n > 0 && n < kBatch) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  const double used = processCpuNs() - (start < 0 ? processCpuNs() : start);
  std::printf("%ld %.1f\n", got, used / static_cast<double>(got > 0 ? got : 1));
  close(fd);
  return 0;
}
