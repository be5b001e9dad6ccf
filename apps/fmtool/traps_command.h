// fmtool traps [--since TIME] [--from ADDRESS] [--reason REASON] [--limit N]: the trap records of
// tbl_trap (see traps_command.cpp).
#pragma once

#include <string>
#include <vector>

namespace fmtool {

// Exit code: 0 listed, 1 the database could not be read, 2 usage error.
int cmdTraps(const std::vector<std::string>& args);

}  // namespace fmtool
