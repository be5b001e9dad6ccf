// SNMPv3 through net-snmp's User-based Security Model: the users of etc/conf/snmpusers.cfg
// (net-snmp's createUser lines), the receiver's own engine id and boots kept under the root, and
// the authentication, decryption and time checks of each message, all done by libsnmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fm_trapreceiver/trap_plugin.h"

namespace fmrecv {

// Why a v3 message was refused; the counters line names each with v3Key().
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
const char* v3Key(V3Refusal reason);   // "v3unknownuser", ...
const char* v3Text(V3Refusal reason);  // for the log

// noAuthNoPriv = 1, authNoPriv = 2, authPriv = 3 (net-snmp's SNMP_SEC_LEVEL_*); 0 when unknown.
int securityLevelFromText(const std::string& text);

// Checks the users file: a regular file (no link), owned by this process's user, with no group
// or other permission bits. False with `why`; `exists` false when there is no file at all.
bool checkUsersFile(const std::string& path, bool& exists, std::string& why);

// Parses ENGINE_ID: hexadecimal (an optional 0x), 5 to 32 bytes. False with `why`.
bool parseEngineId(const std::string& text, std::vector<unsigned char>& out, std::string& why);
std::string hexText(const unsigned char* data, std::size_t length);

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
  // Reads the users file again; on a refused file the users stay as they were. False with `why`.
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
  // Replaces the users with those of `users`; false with `why` naming the lines that made none.
  bool applyUsers(UserLines& users, std::string& why);

  enum Outcome {
    Accepted,  // `trap` filled; an inform's Response is in `reply`
    Report,    // not dispatched: `reply` holds the Report the sender asked for (engine discovery,
               // time synchronisation); no refusal
    Refused,   // `reason` says why; `reply` may hold a Report (unknown engine, out of time)
    Malformed, // `why` says why
  };
  Outcome process(const unsigned char* data, std::size_t length, const std::string& sourceIp, Trap& trap,
                  std::vector<unsigned char>& reply, V3Refusal& reason, std::string& why);

  const std::string& engineIdHex() const { return m_engineHex; }
  unsigned long engineBoots() const { return m_boots; }
  std::size_t users() const { return m_users; }
  bool started() const { return m_started; }

private:
  bool loadUsers(std::string& why);

  Config m_config;
  std::string m_engineHex;
  std::vector<unsigned char> m_engine;
  unsigned long m_boots = 0;
  std::size_t m_users = 0;
  bool m_started = false;
};

}  // namespace fmrecv
