// SNMPv3 through net-snmp's User-based Security Model: the users of etc/conf/snmpusers.cfg
// (net-snmp's createUser lines), the receiver's own engine id and boots kept under the root, and
// the authentication, decryption and time checks of each message, all done by libsnmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "counters.h"
#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// Why a v3 message was refused; each has its counter (v3Counter).
enum class V3Refusal {
  UnknownUser,       // no such user (for that engine)
  AuthFailure,       // wrong pass phrase or altered message
  NotInTimeWindow,   // boots or time outside the window
  LevelTooLow,       // below MIN_SECURITY_LEVEL
  UnsupportedLevel,  // a level the user has no keys for
  DecryptionError,   // wrong privacy pass phrase or broken encryption
  UnknownEngine,     // an engine id that is not ours
  Count
};
const char* v3Text(V3Refusal reason);  // for the log

// The counter of a refusal: the counter table's SNMPv3 rows stand in V3Refusal's order.
inline Counter v3Counter(V3Refusal reason) {
  static_assert(static_cast<int>(Counter::V3UnknownEngine) - static_cast<int>(Counter::V3UnknownUser) + 1 ==
                    static_cast<int>(V3Refusal::Count),
                "a counter for each refusal");
  return static_cast<Counter>(static_cast<int>(Counter::V3UnknownUser) + static_cast<int>(reason));
}

// noAuthNoPriv = 1, authNoPriv = 2, authPriv = 3 (net-snmp's SNMP_SEC_LEVEL_*); 0 when unknown.
int securityLevelFromText(const std::string& text);

// Checks the users file: a regular file (no link), owned by this process's user, with no group
// or other permission bits. False with `why`; `exists` false when there is no file at all.
bool checkUsersFile(const std::string& path, bool& exists, std::string& why);

// <root>var/spool/fm_trapreceiver: where the engine id and boots are kept (`root` ends in '/').
std::string snmpStateDirectory(const std::string& root);

// Checks the users file as a start reads it: checkUsersFile, then every createUser line made
// into a user by net-snmp's parser, its keys localized to ENGINE_ID `engineId`, else to the
// engine id kept in `stateDir` (a kept one that is no engine id is an error). Sets net-snmp's USM
// up in this process when not yet done; writes no file. False with `why` naming the file and
// the line, never a pass phrase.
bool checkUsers(const std::string& usersFile, const std::string& stateDir, const std::string& engineId,
                std::string& why);

// Parses ENGINE_ID: hexadecimal (an optional 0x), 5 to 32 bytes. False with `why`.
bool parseEngineId(const std::string& text, std::vector<unsigned char>& out, std::string& why);

class Usm {
public:
  struct Config {
    std::string usersFile;   // <root>etc/conf/snmpusers.cfg
    std::string stateDir;    // engine-id and engine-boots are kept here
    std::string engineId;    // ENGINE_ID: empty to keep (or make once) the stored one
    int minLevel = 2;        // MIN_SECURITY_LEVEL
  };

  // Sets up net-snmp's USM once per process, the engine id and boots, and loads the users.
  // False with `why` (the users file refused, a bad line, the state not kept).
  bool start(const Config& config, std::string& why);
  // Reads the users file again; on a refused file, or a line that makes no user, the users stay
  // as they were. False with `why`.
  bool reloadUsers(std::string& why);

  // A reload in two steps: the file read and checked (off the receive threads), then applied
  // (while nothing processes a message).
  struct UserLines {
    std::vector<std::pair<int, std::string>> lines;  // line number, arguments of createUser
    bool read = false;                               // false: nothing to apply
    UserLines() = default;
    UserLines(const UserLines&) = delete;
    UserLines& operator=(const UserLines&) = delete;
    ~UserLines();                                    // wipes the pass phrases
  };
  // False with `why` when the file is refused (`out` then applies nothing).
  bool readUsers(UserLines& out, std::string& why) const;
  // Replaces the users with those of `users`; false with `why` naming the first line that made
  // none, the users before then kept.
  bool applyUsers(UserLines& users, std::string& why);

  enum Outcome {
    Accepted,  // `trap` filled; an inform's Response is in `reply`
    Report,    // not dispatched: `reply` holds the Report the sender asked for (engine discovery,
               // time synchronisation); no refusal
    Refused,   // `reason` says why, `why` holds the engine id the message names (hexadecimal:
               // what its user's createUser -e line needs); `reply` may hold a Report (unknown
               // engine, out of time)
    Malformed, // `why` says why
  };
  // `scratch`: the receive worker's buffer for the copy net-snmp's parser works on (null: one of
  // the call's own).
  Outcome process(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                  std::vector<unsigned char>& reply, V3Refusal& reason, std::string& why,
                  std::vector<unsigned char>* scratch = nullptr);

  // MIN_SECURITY_LEVEL from now on (a reload, while no message is being processed).
  void setMinLevel(int level) { m_config.minLevel = level; }

  const std::string& engineIdHex() const { return m_engineHex; }
  unsigned long engineBoots() const { return m_boots; }
  std::size_t users() const { return m_users; }

private:
  Config m_config;
  std::string m_engineHex;
  std::vector<unsigned char> m_engine;
  unsigned long m_boots = 0;
  std::size_t m_users = 0;
  bool m_started = false;
};

}  // namespace fmrecv
