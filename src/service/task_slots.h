// Helpers for the fan-out of the scoring path. TaskSlots bounds how many
// tasks of one owner (a batch, a Preferred call) run at once and lets the
// owner wait until every one has ended. LeafExecutor is the process-wide pool
// that runs leaf tasks: the lookups and member tasks of Preferred, which never
// start or wait for other tasks, so sharing one bounded pool between all calls
// cannot deadlock. Any thread may use both.
#ifndef PREFER_SERVICE_TASK_SLOTS_H_
#define PREFER_SERVICE_TASK_SLOTS_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/executor.h"

namespace prefer {

class TaskSlots {
 public:
  // REQUIRES: capacity >= 1.
  explicit TaskSlots(std::int64_t capacity) : capacity_(capacity) {}
  // Waits for the tasks still holding a slot: they may refer to state that
  // goes with the owner's scope, also when that scope is left by a failure.
  ~TaskSlots() { WaitAll(); }
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // Takes a slot for a task about to start, waiting while all are taken.
  void Acquire();
  // Gives a slot back; called by the task on every way out.
  void Release();
  // Waits until every slot taken has been given back.
  void WaitAll();

 private:
  const std::int64_t capacity_;
  std::mutex mu_;  // guards taken_
  std::condition_variable changed_;
  std::int64_t taken_ = 0;
};

// A pool size read from the main configuration: the value when it is at
// least 1, otherwise 1, with a log line saying so.
std::int64_t PoolSizeAtLeastOne(const std::string& key);

// The shared pool of leaf tasks, made at first use with as many threads as
// the main and extract store handles have operation slots together (at least
// 4, at most 64): leaf tasks spend their time in store operations, so more
// threads would only wait for slots. Lives until the process ends.
Executor& LeafExecutor();

}  // namespace prefer

#endif  // PREFER_SERVICE_TASK_SLOTS_H_
