// Helpers for the fan-out of the scoring path; the tasks of one batch or one
// Preferred call are bounded by a TaskSlots. LeafExecutor is the process-wide
// pool that runs leaf tasks: the lookups and member tasks of Preferred, which
// never start or wait for other tasks, so sharing one bounded pool between all
// calls cannot deadlock. Any thread may use both.
#ifndef PREFER_SERVICE_TASK_SLOTS_H_
#define PREFER_SERVICE_TASK_SLOTS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "platform/executor.h"
#include "platform/task_slots.h"

namespace prefer {

// A pool size read from the main configuration: the value when it is at
// least 1, otherwise 1, with a log line saying so.
std::int64_t PoolSizeAtLeastOne(const std::string& key);

// The shared pool of leaf tasks, made at first use with as many threads as
// the main and extract store handles have operation slots together (at least
// 4, at most 64): leaf tasks spend their time in store operations, so more
// threads would only wait for slots. Lives until the process ends.
Executor& LeafExecutor();

// Runs `task` on the leaf pool. REQUIRES: a slot of `slots` was taken for it;
// the slot is given back on every way out, also when the task raises (which
// is logged with `id`) or cannot start (then the exception goes on).
void StartLeafTask(TaskSlots& slots, const std::string& id,
                   std::function<void()> task);

}  // namespace prefer

#endif  // PREFER_SERVICE_TASK_SLOTS_H_
