// The receiver's identity in the alarm database: RECEIVER_ID, or an id made once at random and
// kept in the spool directory (receiver-id). With the journal sequence it names every alarm and
// trap record of this receiver for good.
#pragma once

#include <string>

namespace fmrecv {

// 1 to 64 letters, digits, '.', '_' or '-': what a receiver id may be.
bool validReceiverId(const std::string& id);

// The receiver's identity: `configured` when set (letters, digits, '.', '_', '-', 1-64 of them),
// else the id kept in `dir`/receiver-id, made once at random. Empty with `why` on failure.
// `made`, when given, is set when the id was made by this call.
std::string receiverIdentity(const std::string& dir, const std::string& configured, std::string& why,
                             bool* made = nullptr);

}  // namespace fmrecv
