// A mutex the thread-safety analysis of clang knows (-Wthread-safety): members marked
// FM_GUARDED_BY(m) are read and written only with m held, functions marked FM_REQUIRES(m) are
// called only with it held, and the compiler checks both. Other compilers see plain
// std::mutex and std::unique_lock.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FM_THREAD_ANNOTATION(x)
#endif

#define FM_CAPABILITY(x) FM_THREAD_ANNOTATION(capability(x))
#define FM_SCOPED_CAPABILITY FM_THREAD_ANNOTATION(scoped_lockable)
#define FM_GUARDED_BY(x) FM_THREAD_ANNOTATION(guarded_by(x))
#define FM_PT_GUARDED_BY(x) FM_THREAD_ANNOTATION(pt_guarded_by(x))
#define FM_REQUIRES(...) FM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FM_EXCLUDES(...) FM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FM_ACQUIRE(...) FM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FM_RELEASE(...) FM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FM_TRY_ACQUIRE(...) FM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define FM_RETURN_CAPABILITY(x) FM_THREAD_ANNOTATION(lock_returned(x))
#define FM_NO_THREAD_SAFETY_ANALYSIS FM_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace fmapp {

class FM_CAPABILITY("mutex") Mutex {
public:
  void lock() FM_ACQUIRE() { m_mutex.lock(); }
  void unlock() FM_RELEASE() { m_mutex.unlock(); }
  bool try_lock() FM_TRY_ACQUIRE(true) { return m_mutex.try_lock(); }
  // For a condition variable's wait, through Lock::native().
  std::mutex& native() { return m_mutex; }

private:
  std::mutex m_mutex;
};

// Holds a Mutex for its scope; unlock() and lock() let go of it and take it again within the
// scope (for work that must not run under it), and native() serves a condition variable's wait
// (which gives the mutex back before it returns).
class FM_SCOPED_CAPABILITY Lock {
public:
  explicit Lock(Mutex& m) FM_ACQUIRE(m) : m_lock(m.native()) {}
  ~Lock() FM_RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock() FM_RELEASE() { m_lock.unlock(); }
  void lock() FM_ACQUIRE() { m_lock.lock(); }
  std::unique_lock<std::mutex>& native() { return m_lock; }

private:
  std::unique_lock<std::mutex> m_lock;
};

}  // namespace fmapp
