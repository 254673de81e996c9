#include "platform/stop_request.h"

#include <atomic>

#include "platform/mutex.h"

namespace prefer {
namespace {

struct StopState {
  Mutex mu;  // pairs with `changed`
  CondVar changed;
  // Set under `mu`, so that a sleeper cannot miss the change; read anywhere.
  std::atomic<bool> requested{false};
};

StopState& State() {
  // Never destroyed: sleepers may still wait while the process ends.
  static StopState* const state = new StopState;
  return *state;
}

}  // namespace

void RequestStop() {
  StopState& s = State();
  {
    MutexLock hold(&s.mu);
    s.requested.store(true);
  }
  s.changed.SignalAll();
}

bool StopRequested() { return State().requested.load(); }

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  StopState& s = State();
  const auto deadline = std::chrono::steady_clock::now() + d;
  MutexLock hold(&s.mu);
  while (!s.requested.load()) {
    if (!s.changed.WaitUntil(s.mu, deadline)) return !s.requested.load();
  }
  return false;
}

}  // namespace prefer
