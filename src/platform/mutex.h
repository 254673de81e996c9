// Mutex, MutexLock and CondVar: std::mutex and std::condition_variable with
// clang's thread-safety attributes, so that the locks a member or a function
// needs are written in the code and checked by the compiler (the lock
// checking build: clang with -Wthread-safety). Other compilers see plain
// std::mutex. Mark a member with GUARDED_BY(mu_) and a private helper that
// expects the lock held with REQUIRES(mu_).
//
//   class Counter {
//    public:
//     void Add() { MutexLock lock(&mu_); ++n_; }
//    private:
//     Mutex mu_;
//     int n_ GUARDED_BY(mu_) = 0;
//   };
//
// A condition wait takes the mutex the caller holds:
//   MutexLock lock(&mu_);
//   while (!ready_) cv_.Wait(mu_);
#ifndef PREFER_PLATFORM_MUTEX_H_
#define PREFER_PLATFORM_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define PREFER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PREFER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) PREFER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY PREFER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) PREFER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) PREFER_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  PREFER_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) PREFER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) PREFER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PREFER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  PREFER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) PREFER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) PREFER_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  PREFER_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace prefer {

class CondVar;

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable waited on with a held Mutex. Like every condition
// wait, a wait may end without a notification: wait in a loop on the state.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a notification, holds `mu` again.
  void Wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // The same, giving up at `deadline`; false when the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu,
                 const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu.mu_, std::adopt_lock);
    const bool notified =
        cv_.wait_until(lock, deadline) == std::cv_status::no_timeout;
    lock.release();
    return notified;
  }
  // The same for at most `timeout`.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout)
      REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout);
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_MUTEX_H_
