// SNMPv3 messages through net-snmp's USM; no cryptography of our own.
#include "snmpv3.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/lcd_time.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/snmpv3.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "trap_decoder.h"

namespace fmrecv {

namespace {

netsnmp_session g_session;  // the parsing and building context of every v3 message
bool g_netsnmpReady = false;

struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

void initNetSnmp() {
  if (g_netsnmpReady) return;
  // No MIB files, no snmp.conf, no persistent state of net-snmp's own: the users come from our
  // file only, the engine id and boots from our state directory.
  setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  init_snmp("fm_trapreceiver");
  // net-snmp would write every refused message to stderr, unbounded; the receiver counts and
  // logs refusals itself, rate-limited.
  snmp_disable_log();
  snmp_sess_init(&g_session);
  g_session.version = SNMP_VERSION_3;
  g_netsnmpReady = true;
}

std::size_t countUsers() {
  std::size_t n = 0;
  for (usmUser* u = usm_get_userList(); u != nullptr; u = u->next) ++n;
  return n;
}

void removeAllUsers() {
  usmUser* u = usm_get_userList();
  while (u != nullptr) {
    usmUser* next = u->next;
    usm_remove_user(u);
    usm_free_user(u);
    u = next;
  }
}

bool readText(const std::string& path, std::string& out) {
  std::ifstream f(path);
  if (!f) return false;
  std::stringstream s;
  s << f.rdbuf();
  out = s.str();
  return true;
}

// Replaces `path` with `text` in one step (a crash leaves the old or the new file).
bool writeText(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool makeDirs(const std::string& dir) {
  for (std::size_t at = 1; at <= dir.size(); ++at) {
    if (at == dir.size() || dir[at] == '/') {
      const std::string part = dir.substr(0, at);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

std::string trim(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Writes `out` over with the hexadecimal text of the bytes, in the buffer it has.
void assignHex(std::string& out, const unsigned char* data, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  out.resize(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 15];
  }
}

}  // namespace

const char* v3Key(V3Refusal reason) {
  switch (reason) {
    case V3Refusal::UnknownUser: return "v3unknownuser";
    case V3Refusal::AuthFailure: return "v3authfailure";
    case V3Refusal::NotInTimeWindow: return "v3notintime";
    case V3Refusal::LevelTooLow: return "v3lowlevel";
    case V3Refusal::UnsupportedLevel: return "v3unsupportedlevel";
    case V3Refusal::DecryptionError: return "v3decryption";
    case V3Refusal::UnknownEngine: return "v3unknownengine";
    case V3Refusal::Count: break;
  }
  return "v3other";
}

const char* v3Text(V3Refusal reason) {
  switch (reason) {
    case V3Refusal::UnknownUser: return "unknown user";
    case V3Refusal::AuthFailure: return "authentication failed (wrong pass phrase?)";
    case V3Refusal::NotInTimeWindow: return "outside the time window";
    case V3Refusal::LevelTooLow: return "security level below MIN_SECURITY_LEVEL";
    case V3Refusal::UnsupportedLevel: return "security level the user has no keys for";
    case V3Refusal::DecryptionError: return "decryption failed (wrong privacy pass phrase?)";
    case V3Refusal::UnknownEngine: return "unknown engine id";
    case V3Refusal::Count: break;
  }
  return "refused";
}

int securityLevelFromText(const std::string& text) {
  std::string t;
  for (char c : text) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "noauthnopriv") return SNMP_SEC_LEVEL_NOAUTH;
  if (t == "authnopriv") return SNMP_SEC_LEVEL_AUTHNOPRIV;
  if (t == "authpriv") return SNMP_SEC_LEVEL_AUTHPRIV;
  return 0;
}

bool checkUsersFile(const std::string& path, bool& exists, std::string& why) {
  exists = false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    why = path + ": " + std::strerror(errno);
    return false;
  }
  exists = true;
  if (!S_ISREG(st.st_mode)) {
    why = path + " is no regular file (a link or something else): the SNMPv3 users file must be one";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    why = path + " belongs to uid " + std::to_string(st.st_uid) + ", not to the receiver's user (uid " +
          std::to_string(::geteuid()) + ")";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = path + " has mode " + mode + ": it holds pass phrases and must be readable by its owner only (chmod 600)";
    return false;
  }
  return true;
}

std::string hexText(const unsigned char* data, std::size_t length) {
  std::string out;
  assignHex(out, data, length);
  return out;
}

bool parseEngineId(const std::string& text, std::vector<unsigned char>& out, std::string& why) {
  std::string t = trim(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  out.clear();
  if (t.size() % 2 != 0 || t.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    why = "ENGINE_ID \"" + text + "\" is no even number of hexadecimal digits";
    return false;
  }
  for (std::size_t i = 0; i < t.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(t.substr(i, 2), nullptr, 16)));
  }
  if (out.size() < 5 || out.size() > 32) {
    why = "ENGINE_ID \"" + text + "\" has " + std::to_string(out.size()) + " bytes; an engine id has 5 to 32";
    out.clear();
    return false;
  }
  return true;
}

bool Usm::start(const Config& config, std::string& why) {
  m_config = config;
  bool exists = false;
  if (!checkUsersFile(m_config.usersFile, exists, why)) return false;
  initNetSnmp();
  std::string stateWhy;
  const std::string idFile = m_config.stateDir + "/engine-id";
  const std::string bootsFile = m_config.stateDir + "/engine-boots";
  const bool haveDir = makeDirs(m_config.stateDir);
  if (!m_config.engineId.empty()) {
    if (!parseEngineId(m_config.engineId, m_engine, why)) return false;
  } else {
    std::string stored;
    if (readText(idFile, stored) && !trim(stored).empty()) {
      if (!parseEngineId(stored, m_engine, why)) {
        why = idFile + ": " + why;
        return false;
      }
    } else {
      // Made once and kept from now on: net-snmp's random format (enterprise 8072, format 128)
      // with 8 random bytes.
      m_engine = {0x80, 0x00, 0x1F, 0x88, 0x80};
      unsigned char random[8];
      if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        why = std::string("no random bytes for the SNMPv3 engine id: ") + std::strerror(errno);
        return false;
      }
      m_engine.insert(m_engine.end(), random, random + sizeof random);
      if (!haveDir || !writeText(idFile, hexText(m_engine.data(), m_engine.size()) + "\n")) {
        stateWhy = idFile + ": " + std::strerror(errno);
      }
    }
  }
  std::string bootsText;
  unsigned long previous = 0;
  if (readText(bootsFile, bootsText)) previous = std::strtoul(bootsText.c_str(), nullptr, 10);
  m_boots = previous + 1;
  if (stateWhy.empty() && (!haveDir || !writeText(bootsFile, std::to_string(m_boots) + "\n"))) {
    stateWhy = bootsFile + ": " + std::strerror(errno);
  }
  // Boots that do not grow across restarts would let a recorded message in again: without a
  // kept state there is no SNMPv3.
  if (!stateWhy.empty() && exists) {
    why = "the SNMPv3 engine state cannot be kept: " + stateWhy;
    return false;
  }
  std::string bootsArg = std::to_string(m_boots - 1);  // engineBoots_conf adds one
  engineBoots_conf("engineBoots", &bootsArg[0]);
  set_exact_engineID(m_engine.data(), m_engine.size());
  // The time window of informs is checked against this entry of our own engine.
  set_enginetime(m_engine.data(), static_cast<u_int>(m_engine.size()), snmpv3_local_snmpEngineBoots(),
                 snmpv3_local_snmpEngineTime(), TRUE);
  m_engineHex = hexText(m_engine.data(), m_engine.size());
  m_started = true;
  return loadUsers(why);
}

bool Usm::reloadUsers(std::string& why) {
  if (!m_started) return true;
  return loadUsers(why);
}

Usm::UserLines::~UserLines() {
  // The arguments hold pass phrases: wiped before the memory goes back.
  for (auto& l : lines) std::fill(l.second.begin(), l.second.end(), '\0');
}

bool Usm::readUsers(UserLines& out, std::string& why) const {
  out.lines.clear();
  out.read = false;
  if (!m_started) return true;
  bool exists = false;
  if (!checkUsersFile(m_config.usersFile, exists, why)) return false;
  if (exists) {
    const int fd = ::open(m_config.usersFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      why = m_config.usersFile + ": " + std::strerror(errno);
      return false;
    }
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    std::stringstream s(text);
    std::fill(text.begin(), text.end(), '\0');
    std::string line;
    int number = 0;
    while (std::getline(s, line)) {
      ++number;
      line = trim(line);
      if (line.empty() || line[0] == '#') continue;
      const std::size_t space = line.find_first_of(" \t");
      std::string token = line.substr(0, space);
      for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (token != "createuser" || space == std::string::npos) {
        why = m_config.usersFile + " line " + std::to_string(number) + ": not a createUser line";
        out.lines.clear();
        return false;
      }
      out.lines.emplace_back(number, trim(line.substr(space)));
    }
  }
  out.read = true;
  return true;
}

bool Usm::applyUsers(UserLines& users, std::string& why) {
  if (!users.read) return true;
  removeAllUsers();
  std::string failed;
  for (auto& l : users.lines) {
    const std::size_t before = countUsers();
    // net-snmp's own handler of the createUser token: the same syntax and checks as snmptrapd.
    usm_parse_create_usmUser("createUser", &l.second[0]);
    if (countUsers() == before) {
      failed += (failed.empty() ? "" : ", ") + std::to_string(l.first);
    }
  }
  m_users = countUsers();
  if (!failed.empty()) {
    why = m_config.usersFile + ": no user made of line " + failed +
          " (createUser [-e ENGINEID] NAME AUTHPROTO AUTHPASS [PRIVPROTO [PRIVPASS]], pass phrases of 8 "
          "characters at least, a user once per engine)";
    return false;
  }
  return true;
}

bool Usm::loadUsers(std::string& why) {
  UserLines users;
  if (!readUsers(users, why)) return false;
  return applyUsers(users, why);
}

Usm::Outcome Usm::process(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                          std::vector<unsigned char>& reply, V3Refusal& reason, std::string& why) {
  reply.clear();
  // The varbind slots are kept, as the v1/v2c decoder keeps them: fillFromPdu() refills their
  // strings in place and trims the list to the trap's varbinds.
  resetTrap(trap, sourceIp);
  if (!m_started) {
    why = "SNMPv3 is not set up";
    return Malformed;
  }
  if (data == nullptr || length == 0 || length > 65535) {
    why = "empty or oversized datagram";
    return Malformed;
  }
  static thread_local std::vector<u_char> scratch;
  scratch.assign(data, data + length);
  PduPtr pdu(snmp_pdu_create(0));
  if (!pdu) {
    why = "out of memory";
    return Malformed;
  }
  std::size_t rest = length;
  u_char* after = nullptr;
  int rc = snmpv3_parse(pdu.get(), scratch.data(), &rest, &after, &g_session);
  const bool reportable = (pdu->flags & SNMP_MSG_FLAG_RPRT_BIT) != 0;
  // The user as the message names it, for the log of a refusal: printable characters only.
  if (pdu->securityName != nullptr) {
    for (std::size_t i = 0; i < pdu->securityNameLen && i < 64; ++i) {
      const unsigned char c = static_cast<unsigned char>(pdu->securityName[i]);
      trap.securityName += std::isprint(c) ? static_cast<char>(c) : '?';
    }
  }
  auto buildReport = [&](int error) {
    if (!reportable || snmpv3_make_report(pdu.get(), error) != 0) return;
    u_char* packet = nullptr;
    std::size_t size = 0, offset = 0;
    if (snmp_build(&packet, &size, &offset, &g_session, pdu.get()) == 0) {
      reply.assign(packet + size - offset, packet + size);  // built from the end of the buffer
    }
    std::free(packet);
  };
  if (rc == SNMPERR_SUCCESS && pdu->securityEngineIDLen == 0 && reportable) {
    buildReport(SNMPERR_USM_UNKNOWNENGINEID);  // engine discovery (RFC 3414, 4)
    if (reply.empty()) {
      why = "engine discovery that could not be answered";
      return Malformed;
    }
    return Report;
  }
  switch (rc) {
    case SNMPERR_SUCCESS: break;
    case SNMPERR_USM_UNKNOWNSECURITYNAME: reason = V3Refusal::UnknownUser; return Refused;
    case SNMPERR_USM_AUTHENTICATIONFAILURE: reason = V3Refusal::AuthFailure; return Refused;
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL: reason = V3Refusal::UnsupportedLevel; return Refused;
    case SNMPERR_USM_DECRYPTIONERROR: reason = V3Refusal::DecryptionError; return Refused;
    case SNMPERR_USM_NOTINTIMEWINDOW:
      // Authenticated, only late or early: the Report tells the sender our boots and time.
      reason = V3Refusal::NotInTimeWindow;
      buildReport(rc);
      return Refused;
    case SNMPERR_USM_UNKNOWNENGINEID:
      reason = V3Refusal::UnknownEngine;
      buildReport(rc);
      return Refused;
    case SNMPERR_ASN_PARSE_ERR:
      // Authenticated and encrypted, yet no scoped PDU came out of the decryption: the privacy
      // key is wrong (net-snmp checks the digest before it decrypts).
      if (pdu->securityModel == SNMP_SEC_MODEL_USM && pdu->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
        reason = V3Refusal::DecryptionError;
        return Refused;
      }
      why = std::string("undecodable SNMPv3 message: ") + snmp_api_errstring(rc);
      return Malformed;
    default:
      why = std::string("undecodable SNMPv3 message: ") + snmp_api_errstring(rc);
      return Malformed;
  }
  if (pdu->securityModel != SNMP_SEC_MODEL_USM) {
    why = "SNMPv3 message of a security model other than the USM";
    return Malformed;
  }
  if (pdu->securityLevel < m_config.minLevel) {
    reason = V3Refusal::LevelTooLow;
    return Refused;
  }
  if (!fillFromPdu(*pdu, trap, why)) return Malformed;
  trap.securityName.assign(pdu->securityName != nullptr ? pdu->securityName : "", pdu->securityNameLen);
  assignHex(trap.contextEngineId, pdu->contextEngineID, pdu->contextEngineIDLen);
  if (trap.pduKind == Trap::Inform) {
    // The Response goes out under the same user, level, engine and message id; net-snmp's USM
    // signs and encrypts it with the keys the inform was checked with.
    PduPtr response(snmp_clone_pdu(pdu.get()));
    if (!response) {
      why = "out of memory";
      return Malformed;
    }
    response->command = SNMP_MSG_RESPONSE;
    response->errstat = 0;
    response->errindex = 0;
    u_char* packet = nullptr;
    std::size_t size = 0, offset = 0;
    if (snmp_build(&packet, &size, &offset, &g_session, response.get()) == 0) {
      reply.assign(packet + size - offset, packet + size);
    }
    std::free(packet);
    if (reply.empty()) {
      why = "the Response to an SNMPv3 inform could not be built";
      return Malformed;
    }
  }
  return Accepted;
}

}  // namespace fmrecv
