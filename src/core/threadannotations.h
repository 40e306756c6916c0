#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

// clang's thread-safety attributes: what a lock guards, which locks a function needs, and in which
// order locks are taken, checked by clang++ -Wthread-safety (-Wthread-safety-beta for the order; see
// tools/check-thread-safety.sh). gcc builds see nothing.
#if defined(__clang__)
#define DV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) DV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY DV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) DV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) DV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) DV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) DV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) DV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) DV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) DV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) DV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) DV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) DV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS DV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace dv {

// A std::mutex the analysis knows as a lock. Lockable, so std::lock_guard and std::unique_lock take
// it too (unchecked); MutexLock is the checked way.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. A condition variable waits through it; the analysis treats the lock
// as held across the wait, as the code after it may.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Let go and take again within the scope, as std::unique_lock does.
  void unlock() RELEASE() { lock_.unlock(); }
  void lock() ACQUIRE() { lock_.lock(); }

  // `done` reads what the lock guards: declare it REQUIRES(the mutex).
  template <class Rep, class Period, class Predicate>
  bool waitFor(std::condition_variable& cv, const std::chrono::duration<Rep, Period>& timeout, Predicate done) {
    return cv.wait_for(lock_, timeout, std::move(done));
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace dv
