// The receiver's UDP listeners: LISTEN entries in net-snmp's transport syntax, their sockets, and
// the text of a sender's address (IPv4-mapped IPv6 read as IPv4).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

namespace fmrecv {

struct ListenAddress {
  int family = 0;      // AF_INET or AF_INET6
  std::string host;    // numeric address, without brackets
  int port = -1;       // -1: the receiver's trap port
  std::string text() const;  // "udp:127.0.0.1:162", "udp6:[::1]:162"
};

// Parses a comma-separated LISTEN list: `udp:HOST:PORT`, `udp6:[ADDR]:PORT`, `udp:PORT`,
// `udp6:PORT`, `HOST:PORT` or `[ADDR]:PORT` (udp), each with an optional port; `udp6:ADDR`
// without brackets is an address without a port, and refused where its last group could be read
// as a port as well. Host names are refused: a listener binds where it is told, not where a
// resolver points. False with `why`.
bool parseListen(const std::string& list, std::vector<ListenAddress>& out, std::string& why);

// The listeners of LISTEN, or when it is empty one on `bindAddress` (the trap port). False with
// `why`.
bool listenAddresses(const std::string& listen, const std::string& bindAddress, std::vector<ListenAddress>& out,
                     std::string& why);

struct Listener {
  ListenAddress address;
  int fd = -1;
  int boundPort = 0;
  unsigned int kernelDrops = 0;  // the socket's drop count last seen (SO_MEMINFO)
};

// Opens one socket per address (port -1 replaced by `defaultPort`). An IPv6 wildcard listener takes
// IPv4 as well unless an IPv4 listener shares its port. With `reusePort` the sockets take
// SO_REUSEPORT, so that further sockets of this process (same user) can bind the same address and
// the kernel spreads senders over them by address and port. False with `why`; the sockets opened
// so far stay in `out` for the caller to close.
bool openListeners(const std::vector<ListenAddress>& addresses, int defaultPort, int receiveBufferBytes,
                   std::vector<Listener>& out, std::string& why, bool reusePort = false);
void closeListeners(std::vector<Listener>& listeners);

// Asks the kernel for `bytes` of receive buffer on `fd` (beyond net.core.rmem_max only with
// CAP_NET_ADMIN).
void setReceiveBuffer(int fd, int bytes);
// The receive buffer the kernel gave the socket `fd`, in the bytes SO_RCVBUF asks for.
int receiveBufferBytes(int fd);
// The warning for a listener that got less receive buffer than `asked` (net.core.rmem_max caps
// what a process without CAP_NET_ADMIN gets), naming both sizes; "" when it got what it asked.
std::string receiveBufferShortfall(const Listener& listener, int asked);

// The numeric address of `from` into `out` (at least 46 bytes); ::ffff:a.b.c.d becomes a.b.c.d.
void addressText(const sockaddr_storage& from, char* out, std::size_t size);

}  // namespace fmrecv
