// A throwaway install root for one benchmark program: made once, OVIX_ROOT set to it, with a run
// log that takes only failures (so that logging does not weigh on either side of a comparison).
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

inline const std::string& benchRoot() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/fmbench.XXXXXX";
    std::string r = mkdtemp(tmpl);
    r += "/";
    setenv("OVIX_ROOT", r.c_str(), 1);
    for (const char* d : {"etc/conf", "var/db", "var/logs"}) std::filesystem::create_directories(r + d);
    std::ofstream(r + "etc/conf/settings.cfg") << "RUNLOG_LEVEL=1\n";
    return r;
  }();
  return root;
}
