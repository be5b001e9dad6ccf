// The alarm console's files, served with their security headers.
#include "console_pages.h"

#include <httplib.h>

namespace fmalarm {

namespace {

bool endsWith(const std::string& text, const char* tail) {
  // The length is compared first, as the subtraction would wrap for a text shorter than its tail.
  const std::string t(tail);
  return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

// A route pattern is a regular expression: the path's own characters, each taken literally.
std::string literalPattern(const std::string& path) {
  // "/index.html" becomes "/index\.html"; with a bare dot the route would also match
  // "/indexXhtml".
  std::string out;
  for (const char c : path) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string consoleContentType(const std::string& path) {
  if (endsWith(path, ".html")) return "text/html; charset=utf-8";
  if (endsWith(path, ".css")) return "text/css; charset=utf-8";
  if (endsWith(path, ".js")) return "text/javascript; charset=utf-8";
  if (endsWith(path, ".svg")) return "image/svg+xml";
  // An extension not listed above is sent as plain bytes; together with the nosniff default header
  // of the API's server, a browser does not guess a type for it. A new kind of console file needs
  // its line here.
  return "application/octet-stream";
}

const std::vector<std::pair<std::string, std::string>>& consoleHeaders() {
  // Built once, at the first call, and then shared by all requests, which only read it.
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
       "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  return headers;
}

void mountConsole(httplib::Server& server) {
  for (const ConsoleFile& file : consoleFiles()) {
    const std::string type = consoleContentType(file.path);
    // `file` and `type` are captured by value because the handler runs long after this loop. Of
    // the file only the pointer is copied, so its bytes must live as long as the server.
    const auto serve = [file, type](const httplib::Request&, httplib::Response& res) {
      for (const auto& h : consoleHeaders()) res.set_header(h.first.c_str(), h.second);
      res.set_content(reinterpret_cast<const char*>(file.bytes), file.size, type.c_str());
    };
    server.Get(literalPattern(file.path), serve);
    // The page answers under two paths with the same handler, so both carry the same headers.
    if (std::string(file.path) == "/index.html") server.Get("/", serve);
  }
}

}  // namespace fmalarm
