// Internal: the position-info check that the configuration loader runs on every row. Not installed.
#pragma once

#include <cstddef>
#include <string>

namespace fm_alarmcfg {

// Result and run-log lines of DalvTools::VokParsePosInfo for `posInfo`, with only the number of
// resource positions kept (0 on failure): the loader needs nothing else of the three lists.
int checkPosInfo(unsigned int almID, unsigned int devType, const std::string& posInfo, std::size_t& resources);

}  // namespace fm_alarmcfg
