#include "platform/stop_request.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace prefer {
namespace {

struct StopState {
  std::mutex mu;  // pairs with `changed`; the flag itself is atomic
  std::condition_variable changed;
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
    std::lock_guard<std::mutex> hold(s.mu);
    s.requested.store(true);
  }
  s.changed.notify_all();
}

bool StopRequested() { return State().requested.load(); }

bool SleepUnlessStopped(std::chrono::milliseconds d) {
  StopState& s = State();
  std::unique_lock<std::mutex> hold(s.mu);
  return !s.changed.wait_for(hold, d, [&] { return s.requested.load(); });
}

}  // namespace prefer
