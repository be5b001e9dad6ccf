// Hashing, constant-time comparison, the random source and the clock of the token service.
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "fm_trapfaultapi/platform/access_check.h"
#include "token_internal.h"

namespace ovix_access {

namespace {

// Supplies the token code with SHA-256, digest comparison, the time and random bytes. The clock
// and the random source can be replaced at run time; while none is set, the system's own are used.
// One mutex guards both replacements, and the setters return the previous one so that a caller can
// put it back.
std::mutex g_seamLock;
Clock g_clock;
RandomSource g_random;

bool systemRandom(unsigned char* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // continues from `done` until the buffer is full.
    const ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

Digest sha256(const void* data, std::size_t n) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, n, static_cast<const uint8_t*>(data));
  Digest out{};
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

bool digestsEqual(const Digest& a, const Digest& b) {
  // Differences are gathered over all bytes with no early exit, so the time does not show where
  // the first mismatch is; volatile keeps the compiler from shortening the loop.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

Clock setClock(Clock clock) {
  std::lock_guard<std::mutex> g(g_seamLock);
  Clock old = std::move(g_clock);
  g_clock = std::move(clock);
  return old;
}

RandomSource setRandomSource(RandomSource source) {
  std::lock_guard<std::mutex> g(g_seamLock);
  RandomSource old = std::move(g_random);
  g_random = std::move(source);
  return old;
}

int64_t nowSeconds() {
  Clock clock;
  {
    std::lock_guard<std::mutex> g(g_seamLock);
    // Copied under the lock but called after its release, so a clock that itself calls setClock
    // does not deadlock.
    clock = g_clock;
  }
  return clock ? clock() : static_cast<int64_t>(std::time(nullptr));
}

bool randomBytes(unsigned char* out, std::size_t n) {
  RandomSource source;
  {
    std::lock_guard<std::mutex> g(g_seamLock);
    source = g_random;
  }
  return source ? source(out, n) : systemRandom(out, n);
}

}  // namespace ovix_access
