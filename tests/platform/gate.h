// Gate: holds the tasks of a pool or group test until opened, and counts how
// many are inside at once, so a test can see a limit hold. OpenOnExit opens
// it when a test leaves early, so the tasks can end and be joined.
#ifndef PREFER_TESTS_PLATFORM_GATE_H_
#define PREFER_TESTS_PLATFORM_GATE_H_

#include <algorithm>
#include <chrono>

#include "platform/mutex.h"

namespace prefer::testing {

class Gate {
 public:
  // Enters, then waits until the gate is open.
  void Pass() {
    MutexLock lock(&mu_);
    ++inside_;
    peak_ = std::max(peak_, inside_);
    cv_.SignalAll();
    while (!open_) cv_.Wait(mu_);
    --inside_;
  }
  void Open() {
    MutexLock lock(&mu_);
    open_ = true;
    cv_.SignalAll();
  }
  // Waits until `n` tasks are inside; false after a generous deadline.
  bool WaitInside(int n) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(&mu_);
    while (inside_ != n) {
      if (!cv_.WaitUntil(mu_, deadline) && inside_ != n) return false;
    }
    return true;
  }
  int inside() {
    MutexLock lock(&mu_);
    return inside_;
  }
  int peak() {
    MutexLock lock(&mu_);
    return peak_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int inside_ GUARDED_BY(mu_) = 0;
  int peak_ GUARDED_BY(mu_) = 0;
};

struct OpenOnExit {
  Gate& gate;
  ~OpenOnExit() { gate.Open(); }
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_PLATFORM_GATE_H_
