// The alarm console: the page and its files (console/, built into the program by
// embed_console.cmake), served on the API's listener with headers that keep a device's texts
// from ever running as script and the page out of other sites' frames.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace fmalarm {

struct ConsoleFile {
  const char* path;  // as requested: "/index.html"
  const unsigned char* bytes;
  std::size_t size;
};

// Every file of the console, by path (generated from console/).
const std::vector<ConsoleFile>& consoleFiles();

// The Content-Type a console file is sent with, by its extension.
std::string consoleContentType(const std::string& path);

// The headers sent with every console file: a Content-Security-Policy that admits scripts,
// styles and connections of this origin only (no inline script or style, no eval, no plug-ins,
// no form submission, no framing), and its companions.
const std::vector<std::pair<std::string, std::string>>& consoleHeaders();

// GET (and HEAD) routes on `server`: "/" the page, and each console file by its path.
void mountConsole(httplib::Server& server);

}  // namespace fmalarm
