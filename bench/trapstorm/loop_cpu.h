// The bare receive loops' own CPU time (all threads of the process), as they report it per trap.
#pragma once

#include <ctime>

inline double processCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}
