// TaskGroup: the tasks one piece of work fans out, run on a given executor
// with at most `limit` of them started and not yet ended at once. Spawn waits
// while that many are running, then hands the task to the executor; each task
// runs under the guard (guard.h), so a failure that escapes it is logged and
// stopped there, and its slot is given back on every way out. Wait, and the
// destructor, wait until every task spawned has ended: the tasks may refer to
// state of the owner's scope, also when that scope is left by a failure.
//
// One owner thread calls Spawn and Wait; the tasks run on the executor's
// threads. The executor must outlive the group.
#ifndef PREFER_PLATFORM_TASK_GROUP_H_
#define PREFER_PLATFORM_TASK_GROUP_H_

#include <cstdint>
#include <functional>

#include "platform/executor.h"
#include "platform/mutex.h"

namespace prefer {

class TaskGroup {
 public:
  using Task = std::function<void()>;

  // A limit below 1 runs one task at a time.
  TaskGroup(Executor& executor, std::int64_t limit);
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Waits for a free slot, then starts `task` on the executor (on this
  // thread when the executor has no thread and cannot start one, or is being
  // destroyed). When a failure escapes `task`, the guard logs it and then
  // `on_failure` (when given) runs on the same thread, before the slot is
  // given back. A hand-off that raises (allocation) gives the slot back and
  // raises here; the task has then not run.
  void Spawn(Task task, Task on_failure = nullptr);
  // Waits until every task spawned has ended.
  void Wait();

 private:
  struct Guarded {
    Task task;
    Task on_failure;
  };
  void RunAndFinish(Guarded& guarded) noexcept;
  void Finish();

  Executor& executor_;
  const std::int64_t limit_;
  Mutex mu_;
  CondVar changed_;
  std::int64_t running_ GUARDED_BY(mu_) = 0;
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_TASK_GROUP_H_
