// LeafTasks: the tasks one Preferred call fans out (the group lookups and the
// member tasks), at most `limit` at once, on the process-wide leaf pool. Leaf
// tasks never start or wait for other tasks, so one bounded pool shared by
// all calls cannot deadlock. The pool is the context's (the node's, made by
// MakeLeafPool at start-up from the stores' sizes); a context without one
// (a tool's, a test's) uses one made at the first such call the same way
// from that call's stores, which lives until the process ends. Its threads
// start as tasks arrive, and when none can start a task runs on the thread
// that spawns it (platform/executor.h).
// Like TaskGroup: one owner thread spawns and waits; the destructor waits.
#ifndef PREFER_SERVICE_LEAF_TASKS_H_
#define PREFER_SERVICE_LEAF_TASKS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/executor.h"
#include "platform/task_group.h"
#include "service/batch_context.h"

namespace prefer {

// A leaf pool allowed as many threads as `main` and `extract` (either may be
// null) have operation slots together, at least 4 and at most 64: leaf tasks
// spend their time in store operations, so more threads would only wait for
// slots. No thread is started yet.
std::unique_ptr<Executor> MakeLeafPool(const MongodbSim* main,
                                       const MongodbSim* extract);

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
