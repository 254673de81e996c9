#include "platform/task_group.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/guard.h"
#include "platform/log.h"

namespace prefer {

TaskGroup::TaskGroup(Executor& executor, std::int64_t limit)
    : executor_(executor), limit_(std::max<std::int64_t>(limit, 1)) {}

void TaskGroup::Spawn(Task task, Task on_failure) {
  {
    MutexLock lock(&mu_);
    while (running_ >= limit_) changed_.Wait(mu_);
    ++running_;
  }
  // Shared with the wrapper, so that a wrapper the executor refuses leaves
  // the task here to run on this thread.
  std::shared_ptr<Guarded> guarded;
  bool submitted = false;
  try {
    guarded = std::make_shared<Guarded>(
        Guarded{std::move(task), std::move(on_failure)});
    submitted = executor_.Submit([this, guarded] { RunAndFinish(*guarded); });
  } catch (...) {
    // Wrapping the task and queueing it allocate (std::bad_alloc).
    Finish();  // the task never started
    throw;
  }
  if (!submitted) {
    // Only an executor being destroyed refuses: the owner let it go before
    // the group. The task still runs, here, rather than being lost.
    try {
      Log({"executor " + executor_.name() +
           " refused a task: it is stopping; the task runs on the caller"});
    } catch (...) {
    }
    RunAndFinish(*guarded);
  }
}

void TaskGroup::RunAndFinish(Guarded& guarded) noexcept {
  const bool finished = RunGuarded(guarded.task);
  // What the task holds goes before the owner may go.
  RunGuarded([&guarded] { guarded.task = nullptr; });
  // Guarded too: a slot that is never given back would hang Wait.
  if (!finished && guarded.on_failure) RunGuarded(guarded.on_failure);
  RunGuarded([&guarded] { guarded.on_failure = nullptr; });
  Finish();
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
