// LISTEN parsing, listener sockets and sender addresses.
#include "listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "fm_apps/text.h"

namespace fmrecv {

namespace {

bool parsePort(const std::string& text, int& port) { return fmapp::parsePort(text, port) == fmapp::PortText::Ok; }

// b must be in lower case already, as only a is folded.
bool lowerEquals(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(a[i]))) != b[i]) return false;
  }
  return true;
}

// Takes the transport off the front, splits the rest into host and port, then fills in defaults
// and checks both. family stays 0 until a prefix or a bracket settles it. address is written only
// once the host has passed, and a bad port is found after that, so on false its contents are not
// to be used.
bool parseOne(const std::string& entry, ListenAddress& address, std::string& why) {
  std::string rest = entry;
  int family = 0;
  const std::size_t colon = rest.find(':');
  if (colon != std::string::npos) {
    const std::string head = rest.substr(0, colon);
    if (lowerEquals(head, "udp")) {
      family = AF_INET;
      rest = rest.substr(colon + 1);
    } else if (lowerEquals(head, "udp6") || lowerEquals(head, "udpv6") || lowerEquals(head, "udpipv6")) {
      family = AF_INET6;
      rest = rest.substr(colon + 1);
    } else if (head.find_first_not_of("0123456789.") != std::string::npos && head.front() != '[') {
      why = "LISTEN entry \"" + entry + "\": \"" + head +
            "\" is no transport (udp, udp6) and no numeric address";
      return false;
    }
  }
  std::string host, port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) {
      why = "unclosed [ in LISTEN entry \"" + entry + "\"";
      return false;
    }
    host = rest.substr(1, close - 1);
    const std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        why = "text after ] in LISTEN entry \"" + entry + "\"";
        return false;
      }
      port = after.substr(1);
    }
    // Brackets alone mean IPv6. After "udp:" the family stays AF_INET, so "udp:[::1]" fails the
    // address check below.
    if (family == 0) family = AF_INET6;
  } else if (family == AF_INET6 && rest.find(':') != rest.rfind(':')) {
    // Without brackets the text is the address alone. When its last group could as well be a
    // port ("udp6:::1:162": ::1 port 162, or the address ::1:162), the entry is refused rather
    // than read one way: a port after an IPv6 address goes in brackets.
    const std::size_t c = rest.rfind(':');
    const std::string before = rest.substr(0, c), after = rest.substr(c + 1);
    unsigned char probe[sizeof(in6_addr)];
    int ignored = 0;
    // For "udp6:fe80::1" the part before the last colon is "fe80:", which is no address, so the
    // text can only be read as an address and is kept. For "udp6:::1:162" that part is "::1" and
    // both readings hold, so the message offers both spellings.
    const bool asPort = parsePort(after, ignored) && inet_pton(AF_INET6, before.c_str(), probe) == 1;
    const bool asAddress = inet_pton(AF_INET6, rest.c_str(), probe) == 1;
    if (asPort) {
      why = "LISTEN entry \"" + entry + "\": an IPv6 address with a port goes in brackets: udp6:[" + before + "]:" +
            after + (asAddress ? " (or udp6:[" + rest + "] for the address " + rest + ")" : "");
      return false;
    }
    host = rest;
  } else {
    const std::size_t c = rest.rfind(':');
    if (c == std::string::npos) {
      // Digits alone are a port: "udp:162" listens on port 162 of the wildcard address. Other text
      // without a colon is taken as a host and has to pass inet_pton.
      if (!rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos) {
        port = rest;
      } else {
        host = rest;
      }
    } else {
      host = rest.substr(0, c);
      port = rest.substr(c + 1);
    }
  }
  if (family == 0) family = AF_INET;
  if (host.empty()) host = family == AF_INET ? "0.0.0.0" : "::";
  unsigned char probe[sizeof(in6_addr)];
  if (inet_pton(family, host.c_str(), probe) != 1) {
    why = "LISTEN entry \"" + entry + "\": \"" + host + "\" is no numeric " + (family == AF_INET ? "IPv4" : "IPv6") +
          " address";
    return false;
  }
  address.family = family;
  address.host = host;
  // -1 stays when the entry gives no port; openListeners puts its defaultPort there.
  address.port = -1;
  if (!port.empty() && !parsePort(port, address.port)) {
    why = "LISTEN entry \"" + entry + "\": bad port \"" + port + "\"";
    return false;
  }
  return true;
}

}  // namespace

std::string ListenAddress::text() const {
  const std::string p = port < 0 ? "" : ":" + std::to_string(port);
  return family == AF_INET6 ? "udp6:[" + host + "]" + p : "udp:" + host + p;
}

// Stops at the first bad entry; out then still holds the entries before it. A list that yields no
// entries is an error too, so success means at least one listener.
bool parseListen(const std::string& list, std::vector<ListenAddress>& out, std::string& why) {
  out.clear();
  for (const std::string& item : fmapp::splitList(list)) {
    ListenAddress address;
    if (!parseOne(item, address, why)) return false;
    out.push_back(address);
  }
  if (out.empty()) {
    why = "LISTEN names no listener";
    return false;
  }
  return true;
}

bool listenAddresses(const std::string& listen, const std::string& bindAddress, std::vector<ListenAddress>& out,
                     std::string& why) {
  if (!listen.empty()) return parseListen(listen, out, why);
  out.clear();
  ListenAddress address;
  unsigned char probe[sizeof(in6_addr)];
  // The family is found by trying IPv4 and then IPv6; 0 marks text that is neither. The port keeps
  // its -1, so the default one is used.
  address.family = inet_pton(AF_INET, bindAddress.c_str(), probe) == 1    ? AF_INET
                   : inet_pton(AF_INET6, bindAddress.c_str(), probe) == 1 ? AF_INET6
                                                                          : 0;
  if (address.family == 0) {
    why = "BIND_ADDRESS is no IP address: " + bindAddress;
    return false;
  }
  address.host = bindAddress;
  out.push_back(address);
  return true;
}

void setReceiveBuffer(int fd, int bytes) {
  // SO_RCVBUFFORCE lets a process with CAP_NET_ADMIN pass net.core.rmem_max; others get what
  // SO_RCVBUF allows.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
}

// A failed query gives 0, which receiveBufferShortfall reports as a shortfall for a positive size
// asked.
int receiveBufferBytes(int fd) {
  int actual = 0;
  socklen_t length = sizeof actual;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &actual, &length) != 0) return 0;
  return actual / 2;  // the kernel reports twice what it was asked for (its bookkeeping)
}

std::string receiveBufferShortfall(const Listener& l, int asked) {
  const int got = receiveBufferBytes(l.fd);
  // Both sides are in the units of the request. With 8388608 asked and a cap of 212992, the kernel
  // reports 425984, which is halved to 212992 and falls short.
  if (got >= asked) return std::string();
  // The copy takes the bound port, so a listener opened on port 0 is named by the port it really
  // got.
  ListenAddress where = l.address;
  where.port = l.boundPort;
  return where.text() + ": receive buffer of " + std::to_string(got) + " bytes, not the " + std::to_string(asked) +
         " asked for (RCVBUF_BYTES): net.core.rmem_max caps it; raise it (sysctl -w net.core.rmem_max=" +
         std::to_string(asked) + ") or give the receiver CAP_NET_ADMIN";
}

bool openListeners(const std::vector<ListenAddress>& addresses, int defaultPort, int receiveBufferBytes,
                   std::vector<Listener>& out, std::string& why, bool reusePort) {
  // out may already hold listeners from an earlier call; those before first are left as they are.
  const std::size_t first = out.size();
  for (const ListenAddress& s : addresses) {
    Listener l;
    l.address = s;
    if (l.address.port < 0) l.address.port = defaultPort;
    // All addresses go in, with their ports settled, before a socket is opened. The IPv6 step
    // below can then see an IPv4 listener that comes later in the list, and the references into
    // out stay valid because it no longer grows.
    out.push_back(l);
  }
  for (std::size_t i = first; i < out.size(); ++i) {
    Listener& l = out[i];
    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (l.address.family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(l.address.port));
      // The result is not looked at: the host is expected to have passed inet_pton for this family
      // already, as in parseOne and listenAddresses.
      inet_pton(AF_INET, l.address.host.c_str(), &v4->sin_addr);
      addrLen = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(l.address.port));
      inet_pton(AF_INET6, l.address.host.c_str(), &v6->sin6_addr);
      addrLen = sizeof *v6;
    }
    // Non-blocking, so a receive on an empty socket returns at once instead of waiting.
    l.fd = ::socket(l.address.family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (l.fd < 0) {
      why = l.address.text() + ": socket: " + std::strerror(errno);
      return false;
    }
    if (l.address.family == AF_INET6) {
      int v6only = 0;
      for (std::size_t j = first; j < out.size(); ++j) {
        const Listener& other = out[j];
        // A dual-stack wildcard socket would also claim the IPv4 side of the port and collide with
        // the IPv4 listener. With "udp:162,udp6:162" the IPv6 socket is therefore limited to IPv6.
        // Port 0 is left out because the kernel picks a separate port for each such socket.
        if (other.address.family == AF_INET && other.address.port == l.address.port && l.address.port != 0) v6only = 1;
      }
      ::setsockopt(l.fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    // Done before bind, so the first datagrams already find the larger buffer.
    setReceiveBuffer(l.fd, receiveBufferBytes);
    const int on = 1;
    // SO_REUSEPORT counts only if set before bind, and each socket sharing the address needs it.
    if (reusePort && ::setsockopt(l.fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
      why = l.address.text() + ": SO_REUSEPORT: " + std::strerror(errno);
      return false;
    }
    if (::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0) {
      why = "cannot listen on " + l.address.text() + ": " + std::strerror(errno);
      return false;
    }
    // For port 0 only the kernel knows the port chosen, so it is read back from the socket.
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&bound), &boundLen);
    l.boundPort = ntohs(bound.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                                   : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  }
  return true;
}

// Also right after a failed openListeners: entries it did not reach still have fd -1 and are
// skipped.
void closeListeners(std::vector<Listener>& listeners) {
  for (Listener& l : listeners) {
    if (l.fd >= 0) ::close(l.fd);
  }
  listeners.clear();
}

namespace {

// Dotted quad as inet_ntop writes it, without its formatted printing (once per datagram).
void ipv4Text(const unsigned char* a, char* out, std::size_t size) {
  char text[INET_ADDRSTRLEN];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    unsigned v = a[i];
    if (i != 0) *p++ = '.';
    // Leading zeros are left out but inner ones kept: 105 passes both tests and gives '1', '0',
    // '5', while 7 gives just '7'.
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  *p = '\0';
  // Text that does not fit with its NUL is not written at all; out then keeps the empty string
  // addressText put there.
  if (static_cast<std::size_t>(p - text) < size) std::memcpy(out, text, static_cast<std::size_t>(p - text) + 1);
}

}  // namespace

void addressText(const sockaddr_storage& from, char* out, std::size_t size) {
  // Set first, so another address family, or a text that does not fit, reads as "". size must be
  // at least 1.
  out[0] = '\0';
  if (from.ss_family == AF_INET) {
    ipv4Text(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(&from)->sin_addr), out, size);
  } else if (from.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      // In a mapped address the IPv4 part is the last four of the 16 bytes.
      ipv4Text(a.s6_addr + 12, out, size);
    } else {
      inet_ntop(AF_INET6, &a, out, static_cast<socklen_t>(size));
    }
  }
}

}  // namespace fmrecv
