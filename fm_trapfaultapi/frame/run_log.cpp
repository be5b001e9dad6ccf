// The tools run log: long texts in pieces, and thread start/exit lines.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

#include "fm_trapfaultapi/dalv_tools.h"
#include "fm_trapfaultapi/frame/tools_log.h"

namespace {

constexpr std::size_t kPieceLength = 2048;  // longest text passed in one call
constexpr int kMaxPieces = 100;             // the last piece carries all the rest

}  // namespace

void DalvTools::ToolsRunLog(const std::string& text) {
  static const std::string kUnused;  // the kit's unused third argument, made once
  if (text.size() <= kPieceLength) {
    g_oToolsDebug.RunLog(text, 3, kUnused);
    return;
  }
  // The first call carries the whole text; each later one "@" and what followed the first 2048
  // characters of the call before it, so piece n starts at 2048 + 2047 * (n - 2).
  g_oToolsDebug.RunLog(text, 3, kUnused);
  std::size_t offset = kPieceLength;
  for (int pieces = 1; pieces < kMaxPieces; ++pieces) {
    std::string piece;
    piece.reserve(1 + text.size() - offset);
    piece += '@';
    piece.append(text, offset, std::string::npos);
    g_oToolsDebug.RunLog(piece, 3, kUnused);
    if (piece.size() <= kPieceLength) return;
    offset += kPieceLength - 1;
  }
}

int DalvTools::RunLogThreadInfo(const char* name, int /*unused*/, THREAD_STATUS status) {
  char buffer[1024] = {0};
  const unsigned int tid = static_cast<unsigned int>(syscall(SYS_gettid));
  if (status == THREAD_EXIT) {
    if (name == nullptr) return -1;
    std::snprintf(buffer, sizeof buffer, "[Thread Exit] threadID = 0x%x.\n", tid);
  } else if (status == THREAD_START) {
    if (name == nullptr) return -1;
    std::snprintf(buffer, sizeof buffer, "[Thread Start] threadID = 0x%x.\n", tid);
  }
  ToolsRunLog(buffer);
  return 0;
}
