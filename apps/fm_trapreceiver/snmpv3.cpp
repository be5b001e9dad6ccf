// SNMPv3 messages through net-snmp's USM; no cryptography of our own.
#include "snmpv3.h"

#include "oid_names.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/lcd_time.h>
#include <net-snmp/library/snmpusm.h>
#include <net-snmp/library/snmpv3.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "fm_apps/files.h"
#include "fm_apps/text.h"
#include "log_limit.h"
#include "snmp_log.h"
#include "trap_decoder.h"

namespace fmrecv {

namespace {

netsnmp_session g_session;  // the parsing and building context of every v3 message
// A plain flag without a lock: the first initNetSnmp() must not run in two threads at once.
bool g_netsnmpReady = false;

// Lets each early return in process() release its PDU through net-snmp's own function, which also
// frees the variables and names hanging from it.
struct PduDeleter {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduDeleter>;

void initNetSnmp() {
  if (g_netsnmpReady) return;
  // No snmp.conf, no persistent state of net-snmp's own: the users come from our file only, the
  // engine id and boots from our state directory. MIB files only when MIBDIRS or MIBS name them
  // (OIDs are then named in the run log, see oid_names.h).
  if (!mibsRequested()) setenv("MIBS", "", 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
  init_snmp("fm_trapreceiver");
  // Its messages go where routeNetSnmpLog sends them, never to standard error (with no handler
  // enabled net-snmp falls back to it).
  keepNetSnmpLogRouted();
  snmp_sess_init(&g_session);
  g_session.version = SNMP_VERSION_3;
  g_netsnmpReady = true;
}

// loadUsers() compares this count before and after each line, because net-snmp's createUser
// handler returns no result.
std::size_t countUsers() {
  std::size_t n = 0;
  for (usmUser* u = usm_get_userList(); u != nullptr; u = u->next) ++n;
  return n;
}

void removeAllUsers() {
  usmUser* u = usm_get_userList();
  while (u != nullptr) {
    // The successor must be read before the free, which takes the link with it.
    usmUser* next = u->next;
    usm_remove_user(u);
    usm_free_user(u);
    u = next;
  }
}

bool readText(const std::string& path, std::string& out) {
  int error = 0;
  return fmapp::readSmallFile(path, out, error);
}

}  // namespace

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

// Case does not matter. 0 means an unknown text and lies below the real levels, so a caller has to
// test for it: as a minimum level it would let process() accept them all.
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
  // lstat() looks at a link itself instead of its target, so a symbolic link fails the
  // regular-file test below.
  if (::lstat(path.c_str(), &st) != 0) {
    // No users file is a valid state: the result is true with `exists` false, and loadUsers() then
    // ends up with no users.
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
  // One bit for group or others is enough to refuse: 0640 & 077 is 040, while 0600 & 077 is 0.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    why = path + " has mode " + mode + ": it holds pass phrases and must be readable by its owner only (chmod 600)";
    return false;
  }
  return true;
}

bool parseEngineId(const std::string& text, std::vector<unsigned char>& out, std::string& why) {
  std::string t = fmapp::trimmed(text);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (!fmapp::parseHex(t, out)) {
    why = "no even number of hexadecimal digits";
    return false;
  }
  if (out.size() < 5 || out.size() > 32) {
    why = "an engine id has 5 to 32 bytes, not " + std::to_string(out.size());
    out.clear();
    return false;
  }
  return true;
}

namespace {

// The engine id kept in `stateDir` into `engine`; `found` false when none is kept yet. False
// with `why` naming the file when what is kept is no engine id.
bool storedEngineId(const std::string& stateDir, std::vector<unsigned char>& engine, bool& found, std::string& why) {
  const std::string idFile = stateDir + "/engine-id";
  std::string stored;
  found = readText(idFile, stored) && !fmapp::trimmed(stored).empty();
  if (found && !parseEngineId(stored, engine, why)) {
    why = idFile + ": " + why;
    return false;
  }
  return true;
}

// The words of a createUser line as net-snmp's parser splits them (blanks apart; quotes hold a
// word together; a backslash keeps the next character).
std::vector<std::string> words(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
      continue;
    }
    std::string word;
    const char quote = text[i] == '"' || text[i] == '\'' ? text[i++] : '\0';
    while (i < text.size() && (quote != '\0' ? text[i] != quote : text[i] != ' ' && text[i] != '\t')) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      word += text[i++];
    }
    if (quote != '\0' && i < text.size()) ++i;
    out.push_back(word);
  }
  return out;
}

// What a refused createUser line is shown as: the engine id, the user and the protocols, every
// other word (a pass phrase, or a mistyped protocol that may be one) as ***; and what in it
// net-snmp refuses, where that is visible from the words.
struct UserLine {
  std::string shown;
  std::string problem;
  // Authentication begun but without its pass phrase or key: net-snmp's parser would read past
  // the line's end (and crash), so such a line never reaches it.
  bool unfinished = false;
};

UserLine describeUserLine(const std::string& arguments) {
  const std::vector<std::string> w = words(arguments);
  UserLine line;
  line.shown = "createUser";
  const auto show = [&](const std::string& word) { line.shown += " " + word; };
  const auto note = [&](const std::string& problem) {
    if (line.problem.empty()) line.problem = problem;
  };
  std::size_t i = 0;
  if (i + 1 < w.size() && w[i] == "-e") {
    show(w[i++]);
    show(w[i++]);
  }
  if (i < w.size()) show(w[i++]);  // the user
  const struct {
    const char* what;
    int (*lookup)(const char*);
    bool needed;
  } kParts[] = {{"authentication", usm_lookup_auth_type, true}, {"privacy", usm_lookup_priv_type, false}};
  // A user without authentication is a user (noAuthNoPriv); a privacy part without its pass
  // phrase takes the authentication one.
  for (const auto& part : kParts) {
    if (i >= w.size()) break;
    const bool key = w[i] == "-m" || w[i] == "-l";  // a key in hex, no pass phrase
    if (key) show(w[i++]);
    if (i >= w.size()) {
      note(std::string("no ") + part.what + " protocol");
      line.unfinished = part.needed;
      break;
    }
    const bool known = part.lookup(w[i].c_str()) >= 0;
    show(known ? w[i] : "***");
    if (!known) note(std::string("unknown ") + part.what + " protocol");
    ++i;
    if (i >= w.size()) {
      if (part.needed) {
        note(std::string("no ") + part.what + (key ? " key" : " pass phrase"));
        line.unfinished = true;
      }
      break;
    }
    if (known && !key && w[i].size() < 8) {
      note(std::string("the ") + part.what + " pass phrase has fewer than 8 characters");
    }
    show("***");
    ++i;
  }
  for (; i < w.size(); ++i) show("***");
  return line;
}

void restoreUsers(std::vector<usmUser*>& users) {
  for (usmUser* u : users) usm_add_user(u);
  users.clear();
}

// The createUser lines of the users file into `out`, after checkUsersFile. False with `why`
// naming the file (and the line that is no createUser line); `out` then applies nothing.
bool readUserLines(const std::string& path, Usm::UserLines& out, std::string& why) {
  out.lines.clear();
  out.read = false;
  bool exists = false;
  if (!checkUsersFile(path, exists, why)) return false;
  if (exists) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      why = path + ": " + std::strerror(errno);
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
      line = fmapp::trimmed(line);
      if (line.empty() || line[0] == '#') continue;
      const std::size_t space = line.find_first_of(" \t");
      std::string token = line.substr(0, space);
      for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (token != "createuser" || space == std::string::npos) {
        why = path + " line " + std::to_string(number) + ": not a createUser line";
        out.lines.clear();
        return false;
      }
      out.lines.emplace_back(number, fmapp::trimmed(line.substr(space)));
    }
  }
  out.read = true;
  return true;
}

// Makes net-snmp's users of `users` (read from `path`) in place of those it had. When a line
// makes no user, the users before stay and `why` names the file and the first such line (never
// a pass phrase).
bool makeUsers(const std::string& path, Usm::UserLines& users, std::size_t& count, std::string& why) {
  std::vector<usmUser*> before;
  while (usmUser* u = usm_get_userList()) {
    usm_remove_user(u);
    before.push_back(u);
  }
  std::string refused;
  for (const auto& l : users.lines) {
    const std::size_t had = countUsers();
    const UserLine shown = describeUserLine(l.second);
    // net-snmp's own handler of the createUser token: the same syntax and checks as snmptrapd.
    // It writes into what it is given: a copy, so that the line can still be described.
    std::string arguments = l.second;
    if (!shown.unfinished) usm_parse_create_usmUser("createUser", &arguments[0]);
    std::fill(arguments.begin(), arguments.end(), '\0');
    if (refused.empty() && countUsers() == had) {
      refused = path + " line " + std::to_string(l.first) + ": " + shown.shown + ": no user made of it: " +
                (shown.problem.empty() ? std::string("net-snmp refused it (a user once per engine)") : shown.problem);
    }
  }
  if (!refused.empty()) {
    removeAllUsers();
    restoreUsers(before);
    why = refused;
    return false;
  }
  for (usmUser* u : before) usm_free_user(u);
  count = countUsers();
  return true;
}

// Both at once: the file read, then its users made.
bool makeUsers(const std::string& path, std::size_t& count, std::string& why) {
  Usm::UserLines users;
  return readUserLines(path, users, why) && makeUsers(path, users, count, why);
}

}  // namespace

std::string snmpStateDirectory(const std::string& root) { return root + "var/spool/fm_trapreceiver"; }

namespace {

// Whether the start could write `file` (the engine id or boots) into `dir`, making it where
// missing; asked without writing: the nearest directory that is there must let this user write.
bool stateKeepable(const std::string& dir, const char* file, std::string& why) {
  std::string at = dir;
  struct stat st {};
  while (!at.empty() && ::stat(at.c_str(), &st) != 0) {
    const std::size_t slash = at.rfind('/');
    at = slash == std::string::npos || slash == 0 ? std::string("/") : at.substr(0, slash);
    if (at == "/") break;
  }
  if (::access(at.c_str(), W_OK | X_OK) == 0) return true;
  why = "the SNMPv3 engine state cannot be kept: " + dir + "/" + file + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool checkUsers(const std::string& usersFile, const std::string& stateDir, const std::string& engineId,
                std::string& why) {
  bool exists = false;
  if (!checkUsersFile(usersFile, exists, why)) return false;
  if (!exists) return true;
  std::vector<unsigned char> engine;
  bool found = !engineId.empty();
  if (found && !parseEngineId(engineId, engine, why)) return false;
  const bool configured = found;
  if (!found && !storedEngineId(stateDir, engine, found, why)) return false;
  // As the start writes them: a new engine id first, then the boots.
  if (!stateKeepable(stateDir, !found && !configured ? "engine-id" : "engine-boots", why)) return false;
  // Before the start has made one: keys made for this check only.
  if (!found) engine = {0x80, 0x00, 0x1F, 0x88, 0x80, 0, 0, 0, 0, 0, 0, 0, 0};
  initNetSnmp();
  set_exact_engineID(engine.data(), engine.size());
  std::size_t count = 0;
  return makeUsers(usersFile, count, why);
}

bool Usm::start(const Config& config, std::string& why) {
  m_config = config;
  bool exists = false;
  if (!checkUsersFile(m_config.usersFile, exists, why)) return false;
  initNetSnmp();
  std::string stateWhy;
  const std::string idFile = m_config.stateDir + "/engine-id";
  const std::string bootsFile = m_config.stateDir + "/engine-boots";
  std::string dirWhy;
  int dirError = 0, error = 0;
  const bool haveDir = fmapp::makeDirectories(m_config.stateDir, fmapp::kSpoolDirectoryMode, dirWhy, &dirError);
  bool found = !m_config.engineId.empty();
  if (found && !parseEngineId(m_config.engineId, m_engine, why)) {
    why = "ENGINE_ID=" + m_config.engineId + ": " + why;
    return false;
  }
  if (!found && !storedEngineId(m_config.stateDir, m_engine, found, why)) return false;
  if (!found) {
    // Made once and kept from now on: net-snmp's random format (enterprise 8072, format 128)
    // with 8 random bytes.
    m_engine = {0x80, 0x00, 0x1F, 0x88, 0x80};
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      why = std::string("no random bytes for the SNMPv3 engine id: ") + std::strerror(errno);
      return false;
    }
    m_engine.insert(m_engine.end(), random, random + sizeof random);
    if (!haveDir) {
      stateWhy = idFile + ": " + std::strerror(dirError);
    } else if (!fmapp::writeSmallFile(idFile, fmapp::hexText(m_engine.data(), m_engine.size()) + "\n", 0600,
                                      fmapp::Place::Replace, stateWhy, &error)) {
      stateWhy = idFile + ": " + std::strerror(error);
    }
  }
  std::string bootsText;
  unsigned long previous = 0;
  long long kept = 0;
  if (readText(bootsFile, bootsText) && fmapp::parseInteger(bootsText, 0LL, 2147483646LL, kept)) {
    previous = static_cast<unsigned long>(kept);
  }
  m_boots = previous + 1;
  if (stateWhy.empty()) {
    if (!haveDir) {
      stateWhy = bootsFile + ": " + std::strerror(dirError);
    } else if (!fmapp::writeSmallFile(bootsFile, std::to_string(m_boots) + "\n", 0600, fmapp::Place::Replace,
                                      stateWhy, &error)) {
      stateWhy = bootsFile + ": " + std::strerror(error);
    }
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
  m_engineHex = fmapp::hexText(m_engine.data(), m_engine.size());
  m_started = true;
  return makeUsers(m_config.usersFile, m_users, why);
}

bool Usm::reloadUsers(std::string& why) {
  if (!m_started) return true;
  return makeUsers(m_config.usersFile, m_users, why);
}

Usm::UserLines::~UserLines() {
  // The arguments hold pass phrases: wiped before the memory goes back.
  for (auto& l : lines) std::fill(l.second.begin(), l.second.end(), '\0');
}

bool Usm::readUsers(UserLines& out, std::string& why) const {
  out.lines.clear();
  out.read = false;
  if (!m_started) return true;
  return readUserLines(m_config.usersFile, out, why);
}

bool Usm::applyUsers(UserLines& users, std::string& why) {
  if (!users.read) return true;
  return makeUsers(m_config.usersFile, users, m_users, why);
}

Usm::Outcome Usm::process(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                          std::vector<unsigned char>& reply, V3Refusal& reason, std::string& why,
                          std::vector<unsigned char>* scratch) {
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
  std::vector<unsigned char> own;
  std::vector<unsigned char>& copy = scratch != nullptr ? *scratch : own;
  copy.assign(data, data + length);
  PduPtr pdu(snmp_pdu_create(0));
  if (!pdu) {
    why = "out of memory";
    return Malformed;
  }
  std::size_t rest = length;
  u_char* after = nullptr;
  int rc = snmpv3_parse(pdu.get(), copy.data(), &rest, &after, &g_session);
  const bool reportable = (pdu->flags & SNMP_MSG_FLAG_RPRT_BIT) != 0;
  // The user as the message names it, for the log of a refusal.
  if (pdu->securityName != nullptr) appendPrintable(trap.securityName, pdu->securityName, pdu->securityNameLen, 64);
  // A refusal says the engine the message names as well: a user is made per engine
  // (createUser -e ENGINEID).
  const auto refuse = [&](V3Refusal r) {
    reason = r;
    why = fmapp::hexText(pdu->securityEngineID, std::min<std::size_t>(pdu->securityEngineIDLen, 32));
    return Refused;
  };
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
    case SNMPERR_USM_UNKNOWNSECURITYNAME: return refuse(V3Refusal::UnknownUser);
    case SNMPERR_USM_AUTHENTICATIONFAILURE: return refuse(V3Refusal::AuthFailure);
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL: return refuse(V3Refusal::UnsupportedLevel);
    case SNMPERR_USM_DECRYPTIONERROR: return refuse(V3Refusal::DecryptionError);
    case SNMPERR_USM_NOTINTIMEWINDOW:
      // Authenticated, only late or early: the Report tells the sender our boots and time.
      buildReport(rc);
      return refuse(V3Refusal::NotInTimeWindow);
    case SNMPERR_USM_UNKNOWNENGINEID:
      buildReport(rc);
      return refuse(V3Refusal::UnknownEngine);
    case SNMPERR_ASN_PARSE_ERR:
      // Authenticated and encrypted, yet no scoped PDU came out of the decryption: the privacy
      // key is wrong (net-snmp checks the digest before it decrypts).
      if (pdu->securityModel == SNMP_SEC_MODEL_USM && pdu->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
        return refuse(V3Refusal::DecryptionError);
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
    return refuse(V3Refusal::LevelTooLow);
  }
  if (!fillFromPdu(*pdu, trap, why)) return Malformed;
  trap.securityName.assign(pdu->securityName != nullptr ? pdu->securityName : "", pdu->securityNameLen);
  fmapp::assignHex(trap.contextEngineId, pdu->contextEngineID, pdu->contextEngineIDLen);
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
