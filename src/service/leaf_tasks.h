// LeafTasks: the tasks one Preferred call fans out (the group lookups and the
// member tasks), at most `limit` at once, on the process-wide leaf pool. Leaf
// tasks never start or wait for other tasks, so one bounded pool shared by
// all calls cannot deadlock. The pool is made at first use, allowed as many
// threads as the main and extract stores of that first call's context have
// operation slots together (at least 4, at most 64): leaf tasks spend their
// time in store operations, so more threads would only wait for slots. Its
// threads start as tasks arrive, and when none can start a task runs on the
// thread that spawns it (platform/executor.h). It lives until the process
// ends.
// Like TaskGroup: one owner thread spawns and waits; the destructor waits.
#ifndef PREFER_SERVICE_LEAF_TASKS_H_
#define PREFER_SERVICE_LEAF_TASKS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/task_group.h"
#include "service/batch_context.h"

namespace prefer {

class LeafTasks {
 public:
  LeafTasks(const BatchContext& ctx, std::int64_t limit);

  // Starts `task` on the leaf pool once fewer than `limit` run. A failure
  // that escapes it is logged by the guard, then as a skipped task with
  // `id`. A hand-off that cannot allocate raises here.
  void Spawn(const std::string& id, std::function<void()> task);
  // Waits until every task spawned has ended.
  void Wait() { group_.Wait(); }

 private:
  TaskGroup group_;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_LEAF_TASKS_H_
