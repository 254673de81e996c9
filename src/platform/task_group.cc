#include "platform/task_group.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/guard.h"

namespace prefer {

TaskGroup::TaskGroup(Executor& executor, std::int64_t limit)
    : executor_(executor), limit_(std::max<std::int64_t>(limit, 1)) {}

void TaskGroup::Spawn(Task task, Task on_failure) {
  {
    MutexLock lock(&mu_);
    while (running_ >= limit_) changed_.Wait(mu_);
    ++running_;
  }
  bool submitted = false;
  try {
    submitted =
        executor_.Submit([this, task = std::move(task),
                          on_failure = std::move(on_failure)]() mutable {
          const bool finished = RunGuarded(task);
          task = nullptr;  // what it holds goes before the owner may go
          // Guarded too: a slot that is never given back would hang Wait.
          if (!finished && on_failure) RunGuarded(on_failure);
          on_failure = nullptr;
          Finish();
        });
  } catch (...) {
    // Wrapping the task and queueing it allocate (std::bad_alloc).
    Finish();  // the task never started
    throw;
  }
  if (!submitted) {
    // Only an executor being destroyed refuses: the owner let it go before
    // the group, and no caller could go on without the task it asked for.
    std::fprintf(stderr, "executor %s refused a task: it is stopping\n",
                 executor_.name().c_str());
    std::abort();
  }
}

void TaskGroup::Wait() {
  MutexLock lock(&mu_);
  while (running_ > 0) changed_.Wait(mu_);
}

void TaskGroup::Finish() {
  // Signalled under the lock: once the owner sees the last task end it may
  // destroy the group, so nothing of it may be touched after the unlock.
  MutexLock lock(&mu_);
  --running_;
  changed_.SignalAll();
}

}  // namespace prefer
