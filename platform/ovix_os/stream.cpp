// UTF8_ofstream: std::ostream over a descriptor opened with O_NOFOLLOW and O_CLOEXEC.
#include <fcntl.h>
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include "fm_trapfaultapi/platform/ovix_os_stream.h"

namespace {

// Opens the file itself and hands the descriptor to a stdio_filebuf, which owns it until close; a
// failed open leaves badbit set and no buffer, so close and the destructor then do nothing.
constexpr int kModeAte = 4;
constexpr int kModeApp = 8;
constexpr int kModeBinary = 32;

}  // namespace

UTF8_ofstream::UTF8_ofstream(const char* path, int mode, int /*share*/) : std::ostream(nullptr) {
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
  // Append wins over at-end: mode 12 appends, 4 keeps the contents and starts at the end, 32
  // truncates.
  flags |= (mode & kModeApp) != 0 ? O_APPEND : ((mode & kModeAte) != 0 ? 0 : O_TRUNC);
  const int fd = path == nullptr ? -1 : ::open(path, flags, 0640);
  if (fd < 0) {
    setstate(std::ios_base::badbit);
    return;
  }
  std::ios_base::openmode om = std::ios_base::out;
  if ((mode & kModeApp) != 0) om |= std::ios_base::app;
  if ((mode & kModeBinary) != 0) om |= std::ios_base::binary;
  m_buf = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, om);
  rdbuf(m_buf.get());
  if ((mode & kModeAte) != 0 && (mode & kModeApp) == 0) seekp(0, std::ios_base::end);
}

UTF8_ofstream::~UTF8_ofstream() { close(); }

void UTF8_ofstream::close() {
  if (m_buf == nullptr) return;
  flush();
  // Detached first, so the stream never points at a destroyed buffer.
  rdbuf(nullptr);
  m_buf.reset();  // closes the descriptor
  setstate(std::ios_base::badbit);
}
