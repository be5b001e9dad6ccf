// Operating-system layer: an output file stream whose path is UTF-8 text.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>

#include "fm_trapfaultapi/platform/export.h"

// An output file stream, closed when destroyed. `mode` takes the stream open-mode values
// 1 in (ignored), 2 out, 4 ate, 8 app, 16 trunc, 32 binary (so 10 = output, append: existing
// content kept); without app the file is truncated. `share` (64 = others may read and write)
// selects nothing here: POSIX files are always shared. The file is created with mode 0640 less
// the umask, a link as the last part of the path is not followed, and the descriptor is not
// inherited by spawned programs. When the file cannot be opened the stream is in a failed state
// and every write is dropped.
class OVIX_API UTF8_ofstream : public std::ostream {
public:
  UTF8_ofstream(const char* path, int mode, int share);
  ~UTF8_ofstream() override;
  UTF8_ofstream(const UTF8_ofstream&) = delete;
  UTF8_ofstream& operator=(const UTF8_ofstream&) = delete;

  bool is_open() const { return m_buf != nullptr; }
  // Flushes and closes; later writes are dropped.
  void close();

private:
  std::unique_ptr<std::streambuf> m_buf;  // owns the descriptor
};
