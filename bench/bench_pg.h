// PostgreSQL for a benchmark program: FM_BENCH_PG_URL and FM_BENCH_PG_PASSFILE name a server
// (make bench starts one); without them the program runs itself again beside a throwaway one
// with the default durability (bench/alarm_writer/with-durable-pg.sh). FM_BENCH_PG=off leaves
// PostgreSQL out.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

inline std::string benchEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

inline bool benchPgWanted() { return benchEnv("FM_BENCH_PG") != "off"; }

// True when the program may go on: a server is named, or none is wanted. Otherwise it is run
// again beside a throwaway server (this returns only when that cannot be done, saying why).
inline bool benchPgReadyOrRerun(int argc, char** argv, const char* program) {
  if (!benchPgWanted() || !benchEnv("FM_BENCH_PG_URL").empty()) return true;
  const std::string runner = std::string(FM_SOURCE_DIR) + "/bench/alarm_writer/with-durable-pg.sh";
  std::vector<char*> args;
  args.push_back(const_cast<char*>(runner.c_str()));
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(runner.c_str(), args.data());
  }
  std::fprintf(stderr, "%s: cannot start the PostgreSQL runner\n", program);
  return false;
}
