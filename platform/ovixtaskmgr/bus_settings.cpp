// The bus keys of settings.cfg, the owner-only credentials file, and user NKeys.
#include <arpa/inet.h>
#include <fcntl.h>
#include <nettle/eddsa.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bus_internal.h"
#include "fm_trapfaultapi/platform/msgutil.h"

namespace ovix_bus {

namespace {

// Size of the buffer `setting` hands to OvixGetRegString for one value.
constexpr std::size_t kMaxSettingLength = 4096;

// On false `value` keeps what it held before. readBusSettings reuses one string for every key, so
// it may look at the string only after a true.
bool setting(const std::string& file, const char* key, std::string& value) {
  std::string buf(kMaxSettingLength, '\0');
  int len = static_cast<int>(buf.size());
  if (OvixGetRegString(key, buf.data(), len, file.c_str()) == 0) return false;
  value.assign(buf.data(), static_cast<std::size_t>(len));
  return true;
}

// A '\r' is dropped at the end only, which lets lines ending in CRLF be read like others. Text of
// nothing but blanks comes back empty.
std::string trimmed(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

// Takes digits only: a sign, a blank or an empty text fails. `out` is written on success alone.
bool parseNumber(const std::string& text, long long low, long long high, long long& out) {
  // At most 18 digits keeps the value below 10^18, so the sum in the loop cannot overflow a long
  // long, whatever the bounds are.
  if (text.empty() || text.size() > 18) return false;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < low || v > high) return false;
  out = v;
  return true;
}

// An IPv6 address is accepted in brackets only; without them its colons fail the character check.
// "[::1]" is tested as "::1".
bool validHost(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    in6_addr a6;
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6) == 1;
  }
  for (char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One server of BUS_URL; `tls` tells its scheme, `hostOut` its host.
bool checkUrl(const std::string& url, bool& tls, std::string& hostOut, std::string& why) {
  // What follows the scheme is taken apart from its end: one closing slash, then the port, then
  // the host. A longer path is refused because validHost accepts no slash.
  std::string rest;
  if (url.rfind("nats://", 0) == 0) {
    tls = false;
    rest = url.substr(7);
  } else if (url.rfind("tls://", 0) == 0) {
    tls = true;
    rest = url.substr(6);
  } else {
    why = "not a nats:// or tls:// address";
    return false;
  }
  if (rest.find('@') != std::string::npos) {
    why = "a user or password does not belong in the address (use BUS_CREDENTIALS)";
    return false;
  }
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host = rest;
  const std::size_t colon = rest.rfind(':');
  // A colon inside the brackets belongs to the IPv6 address. In "[::1]" the last colon is at 2,
  // before the bracket at 4, so there is no port; in "[::1]:4222" it is at 5, and 4222 is the
  // port. front() is reached only when a colon was found, so `rest` is not empty there.
  if (colon != std::string::npos && (rest.front() != '[' || colon > rest.find(']'))) {
    host = rest.substr(0, colon);
    long long port = 0;
    if (!parseNumber(rest.substr(colon + 1), 1, 65535, port)) {
      why = "the port is not 1..65535";
      return false;
    }
  }
  if (!validHost(host)) {
    why = "not a host name or numeric address";
    return false;
  }
  hostOut = host;
  return true;
}

// Expects a host that passed checkUrl: front() needs at least one character. IPv6 is recognised by
// its bracket, IPv4 by inet_pton.
bool numericHost(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return host.front() == '[' || ::inet_pton(AF_INET, host.c_str(), buf) == 1;
}

// A path of the settings, relative ones taken from the install root.
std::string rootPath(const std::string& path) {
  // An empty path stays empty, because readBusSettings tests the results with empty() to see
  // whether a file was given. The root is joined without adding a slash, and when it cannot be had
  // the path stays relative.
  if (path.empty() || path.front() == '/') return path;
  std::string root;
  return VokGetRootPath(root) != 0 ? root + path : path;
}

// The prefix goes into subjects and stream names, so the characters with a meaning in NATS
// subjects ('.', '*', '>') and blanks must stay out.
bool validToken(const std::string& t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- NKeys: base32 (RFC 4648, no padding) of prefix bytes, the 32 key bytes and a CRC-16 ----

constexpr unsigned char kPrefixSeed = 18 << 3;  // "S"
// The shift by 3 puts the number in the top five bits of the byte, which become the first base32
// character: 20 is the index of 'U' in kBase32.
constexpr unsigned char kPrefixUser = 20 << 3;  // "U"
constexpr const char* kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

uint16_t crc16(const unsigned char* p, std::size_t n) {
  uint16_t crc = 0;  // CRC-16/XMODEM, as NKeys check their text
  for (std::size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (p[i] << 8));
    // Highest bit first: a set top bit is shifted out and the polynomial 0x1021 mixed in. The cast
    // cuts the result, computed as an int, back to 16 bits.
    for (int b = 0; b < 8; ++b) crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// `bits` counts the low bits of `buffer` not yet written; older bits above them are masked off on
// output and may overflow harmlessly. The byte 0xA0 gives 20, 'U', and leaves three zero bits,
// which become 'A'.
std::string base32(const std::vector<unsigned char>& in) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : in) {
    buffer = buffer << 8 | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // The last 1 to 4 bits are filled up with zeros on the right; unbase32 insists on those zeros.
  if (bits > 0) out += kBase32[(buffer << (5 - bits)) & 31];
  return out;
}

// Appends to `out`, so callers pass an empty vector. Only the spelling base32 itself would produce
// is accepted: lower case, padding signs and a surplus character all fail.
bool unbase32(const std::string& in, std::vector<unsigned char>& out) {
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    const char* at = std::strchr(kBase32, c);
    // strchr also finds the terminating zero of kBase32, so a '\0' in the text would pass as index
    // 32 without its own test.
    if (c == '\0' || at == nullptr) return false;
    buffer = buffer << 5 | static_cast<unsigned>(at - kBase32);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>(buffer >> (bits - 8)));
      bits -= 8;
    }
  }
  // Only the padding of the last character may be left, and it is zero.
  return bits < 5 && (buffer & ((1u << bits) - 1)) == 0;
}

// Taken by value because the checksum is appended to it. The low byte of the CRC goes first, the
// order in which decodeUserSeed puts it together again.
std::string encodeKey(std::vector<unsigned char> raw) {
  const uint16_t crc = crc16(raw.data(), raw.size());
  raw.push_back(static_cast<unsigned char>(crc & 0xFF));
  raw.push_back(static_cast<unsigned char>(crc >> 8));
  return base32(raw);
}

// One prefix byte, 32 key bytes and 2 of checksum make 35 bytes, or 56 characters starting with
// 'U'.
std::string userPublicKey(const unsigned char seed[ED25519_KEY_SIZE]) {
  unsigned char pub[ED25519_KEY_SIZE];
  ed25519_sha512_public_key(pub, seed);
  std::vector<unsigned char> raw{kPrefixUser};
  raw.insert(raw.end(), pub, pub + ED25519_KEY_SIZE);
  return encodeKey(raw);
}

// The reverse of the encoding in makeUserNKey. `seed` is written only after length, checksum and
// both prefixes have matched.
bool decodeUserSeed(const std::string& text, unsigned char seed[ED25519_KEY_SIZE]) {
  std::vector<unsigned char> raw;
  // Two prefix bytes, the 32 bytes of the seed and two of checksum. An empty text decodes to no
  // bytes and fails here.
  if (!unbase32(text, raw) || raw.size() != 2 + ED25519_KEY_SIZE + 2) return false;
  const uint16_t crc = static_cast<uint16_t>(raw[raw.size() - 2] | raw[raw.size() - 1] << 8);
  if (crc16(raw.data(), raw.size() - 2) != crc) return false;
  if ((raw[0] & 0xF8) != kPrefixSeed) return false;
  // A seed carries two prefixes in two bytes: five bits for "seed", then the eight bits of the
  // key's kind, split 3 and 5. For a user seed the bytes are 0x95 and 0x00: 5 << 5 | 0 is 160,
  // kPrefixUser.
  const unsigned kind = static_cast<unsigned>((raw[0] & 7) << 5 | (raw[1] & 0xF8) >> 3);
  if (kind != kPrefixUser) return false;
  std::memcpy(seed, raw.data() + 2, ED25519_KEY_SIZE);
  return true;
}

}  // namespace

// Fills a local copy and assigns `out` only on success, so a failed read leaves the caller's
// settings alone. No file, or a missing or blank BUS_URL, is a success with default settings and
// `enabled` false. After a later error `enabled` is already true, which tells a wrong
// configuration from an absent one.
bool readBusSettings(const std::string& file, BusSettings& out, bool& enabled, std::string& why) {
  BusSettings s;
  enabled = false;
  std::string v;
  if (file.empty() || !setting(file, "BUS_URL", v) || trimmed(v).empty()) {
    out = s;
    return true;
  }
  enabled = true;
  // Kept for the messages further down, since `v` is overwritten by each key read after this.
  const std::string urlSetting = v;
  std::string tlsUrl;
  std::vector<std::string> hosts;
  std::size_t start = 0;
  while (start <= v.size()) {
    std::size_t comma = v.find(',', start);
    if (comma == std::string::npos) comma = v.size();
    const std::string url = trimmed(v.substr(start, comma - start));
    bool tls = false;
    std::string reason, host;
    if (!checkUrl(url, tls, host, reason)) {
      why = "BUS_URL=" + v + ": " + (url.empty() ? std::string("an empty server") : url + ": " + reason);
      return false;
    }
    if (tls && tlsUrl.empty()) tlsUrl = url;
    hosts.push_back(host);
    s.urls.push_back(url);
    start = comma + 1;
  }

  // Numbers: key, bounds, target.
  struct Number {
    const char* key;
    long long low, high;
    std::function<void(long long)> set;
  };
  // The setters write into `s` once the range is checked; a key that is absent keeps its default.
  // The last three rows store nothing, they only have a bad value refused here.
  const Number numbers[] = {
      {"BUS_REPLICAS", 1, 5, [&](long long n) { s.replicas = static_cast<int>(n); }},
      {"BUS_QUEUE_MAX", 0, 100000000, [&](long long n) { s.queueMax = static_cast<std::size_t>(n); }},
      {"BUS_QUEUE_MAX_BYTES", 0, 1ll << 40, [&](long long n) { s.queueMaxBytes = static_cast<std::size_t>(n); }},
      {"BUS_MAX_MESSAGE_BYTES", 50, 64ll << 20, [&](long long n) { s.maxMessageBytes = static_cast<std::size_t>(n); }},
      {"BUS_RECEIVE_QUEUE_MAX", 1, 100000000, [&](long long n) { s.receiveQueueMax = static_cast<std::size_t>(n); }},
      {"BUS_ACK_WAIT_S", 1, 86400, [&](long long n) { s.ackWaitSeconds = static_cast<int>(n); }},
      {"BUS_SEND_TIMEOUT_MS", 1, 600000, [&](long long n) { s.sendTimeoutMs = static_cast<int>(n); }},
      {"BUS_KEEP_S", 1, 10ll * 365 * 86400, [&](long long n) { s.keepSeconds = n; }},
      {"BUS_STREAM_MAX_BYTES", 1 << 20, 1ll << 50, [&](long long n) { s.streamMaxBytes = n; }},
      {"PROC_ID", 0, 65535, [](long long) {}},
      {"DESK_ID", 0, 65535, [](long long) {}},
      {"PROC_HANDLE", 0, 65535, [](long long) {}},
  };
  for (const Number& n : numbers) {
    if (!setting(file, n.key, v)) continue;
    long long value = 0;
    if (!parseNumber(v, n.low, n.high, value)) {
      why = std::string(n.key) + "=" + v + ": not a number " + std::to_string(n.low) + ".." + std::to_string(n.high);
      return false;
    }
    n.set(value);
  }
  if (setting(file, "BUS_DURABLE", v)) {
    if (v == "on") {
      s.durable = true;
    } else if (v != "off") {
      why = "BUS_DURABLE=" + v + ": not on or off";
      return false;
    }
  }
  if (setting(file, "BUS_PREFIX", v)) {
    if (!validToken(v)) {
      why = "BUS_PREFIX=" + v + ": not 1-64 letters, digits, _ or -";
      return false;
    }
    s.prefix = v;
  }
  if (setting(file, "BUS_CREDENTIALS", v)) s.credentialsFile = rootPath(v);
  if (setting(file, "BUS_CA_FILE", v)) s.caFile = rootPath(v);
  if (setting(file, "BUS_TLS_CERT", v)) s.certFile = rootPath(v);
  if (setting(file, "BUS_TLS_KEY", v)) s.keyFile = rootPath(v);
  // Unequal means exactly one of the two is set; both or neither is fine.
  if (s.certFile.empty() != s.keyFile.empty()) {
    why = "BUS_TLS_CERT and BUS_TLS_KEY go together";
    return false;
  }
  // Without a CA to check it against, a TLS server could be anyone.
  if (!tlsUrl.empty() && s.caFile.empty()) {
    why = "BUS_URL=" + urlSetting + ": " + tlsUrl + " needs BUS_CA_FILE (the CA its certificate is checked against)";
    return false;
  }
  // Any certificate the CA signed would do, were its name not checked.
  if (!tlsUrl.empty() || !s.caFile.empty()) {
    if (setting(file, "BUS_TLS_SERVER_NAME", v) && !v.empty()) {
      s.tlsServerName = v;
    } else {
      bool one = true;
      for (const std::string& h : hosts) one = one && h == hosts.front();
      if (!one || numericHost(hosts.front())) {
        why = "BUS_URL=" + urlSetting + ": " + (one ? "a numeric address" : "several hosts") +
              " with TLS: set BUS_TLS_SERVER_NAME to the name in the servers' certificates";
        return false;
      }
      s.tlsServerName = hosts.front();
    }
  }
  // Tested here so that an unreadable file is reported under the name of its setting.
  if (!s.caFile.empty() && ::access(s.caFile.c_str(), R_OK) != 0) {
    why = "BUS_CA_FILE=" + s.caFile + ": " + std::strerror(errno);
    return false;
  }
  out = s;
  return true;
}

bool readCredentials(const std::string& path, Credentials& out, std::string& why) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. Owner, mode
  // and size are then asked of the open descriptor, so they belong to the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  // From here failures go through `ok` instead of returning, so that the descriptor is closed on
  // every path. `why` is made before the close, which could change errno.
  bool ok = ::fstat(fd, &st) == 0;
  if (!ok) {
    why = path + ": " + std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    ok = false;
  } else if (st.st_uid != ::geteuid()) {
    why = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this process's user (uid " +
          std::to_string(::geteuid()) + ")";
    ok = false;
  } else if ((st.st_mode & 077) != 0) {
    why = path + " may be read by others (mode " + std::to_string((st.st_mode >> 6) & 7) +
          std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) + "): chmod 600 it";
    ok = false;
  } else if (st.st_size > 65536) {
    why = path + ": larger than 64 KiB";
    ok = false;
  }
  if (ok) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0) {
      why = path + ": " + std::strerror(errno);
      ok = false;
    }
  }
  ::close(fd);
  if (!ok) return false;

  Credentials c;
  std::size_t start = 0;
  int lineNo = 0;
  // A last line without a newline counts too. Blank and comment lines are skipped but numbered, so
  // the messages match what an editor shows.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = trimmed(text.substr(start, nl - start));
    start = nl + 1;
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    // Split at the first '=', so a value may contain more of them: BUS_PASSWORD=a=b gives "a=b".
    // Blanks around the value are not part of it.
    const std::size_t eq = line.find('=');
    const std::string key = eq == std::string::npos ? line : trimmed(line.substr(0, eq));
    const std::string value = eq == std::string::npos ? std::string() : trimmed(line.substr(eq + 1));
    // With empty values refused, an empty field after the loop means that its key was not given.
    // Of a repeated key the last value counts.
    if (eq == std::string::npos || value.empty()) {
      why = path + ": line " + std::to_string(lineNo) + " is no KEY=VALUE line";
      return false;
    }
    if (key == "BUS_USER") {
      c.user = value;
    } else if (key == "BUS_PASSWORD") {
      c.password = value;
    } else if (key == "BUS_NKEY_SEED") {
      c.nkeySeed = value;
    } else {
      // The key only: a misspelt key's value may be the secret itself.
      why = path + ": line " + std::to_string(lineNo) + ": unknown key " + key.substr(0, 64);
      return false;
    }
  }
  const bool userForm = !c.user.empty() || !c.password.empty();
  // Equal when both forms are given or neither is; exactly one is accepted.
  if (userForm == !c.nkeySeed.empty()) {
    why = path + ": give either BUS_USER and BUS_PASSWORD or BUS_NKEY_SEED";
    return false;
  }
  if (userForm && (c.user.empty() || c.password.empty())) {
    why = path + ": BUS_USER and BUS_PASSWORD go together";
    return false;
  }
  // Checks the seed and derives the public key from it in one step.
  if (!c.nkeySeed.empty() && !nkeyPublicFromSeed(c.nkeySeed, c.nkeyPublic)) {
    why = path + ": BUS_NKEY_SEED is not a user seed (SU...)";
    return false;
  }
  out = c;
  return true;
}

// The text is decoded anew on each call. Nettle's signing wants the public key besides the seed,
// so it is derived first. On false `signature` is untouched.
bool detail::signWithSeed(const std::string& seed, const std::string& message, unsigned char signature[64]) {
  unsigned char raw[ED25519_KEY_SIZE], pub[ED25519_KEY_SIZE];
  if (!decodeUserSeed(seed, raw)) return false;
  ed25519_sha512_public_key(pub, raw);
  ed25519_sha512_sign(pub, raw, message.size(), reinterpret_cast<const uint8_t*>(message.data()), signature);
  std::memset(raw, 0, sizeof raw);
  return true;
}

// The random bytes are the private seed itself; the public key follows from them. If getrandom
// gives fewer than 32 bytes, neither string is changed.
bool makeUserNKey(std::string& seed, std::string& publicKey) {
  unsigned char raw[ED25519_KEY_SIZE];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) return false;
  // Packs the two prefixes as decodeUserSeed unpacks them: 144 | 160 >> 5 is 0x95, and (160 & 31)
  // << 3 is 0. In base32 their first ten bits read "SU".
  std::vector<unsigned char> s{static_cast<unsigned char>(kPrefixSeed | kPrefixUser >> 5),
                               static_cast<unsigned char>((kPrefixUser & 31) << 3)};
  s.insert(s.end(), raw, raw + sizeof raw);
  seed = encodeKey(s);
  publicKey = userPublicKey(raw);
  std::memset(raw, 0, sizeof raw);
  return true;
}

// Also serves as the validity test for a seed: false, with `publicKey` unchanged, for whatever
// decodeUserSeed refuses.
bool nkeyPublicFromSeed(const std::string& seed, std::string& publicKey) {
  unsigned char raw[ED25519_KEY_SIZE];
  if (!decodeUserSeed(seed, raw)) return false;
  publicKey = userPublicKey(raw);
  std::memset(raw, 0, sizeof raw);
  return true;
}

}  // namespace ovix_bus
