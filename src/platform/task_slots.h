// TaskSlots: a counting bound. At most `capacity` holders at once; Acquire
// waits while every slot is taken, Release gives one back, WaitAll waits
// until none is held. It bounds a store handle's running operations (fan-outs
// of tasks use TaskGroup, task_group.h). Any thread may use it.
#ifndef PREFER_PLATFORM_TASK_SLOTS_H_
#define PREFER_PLATFORM_TASK_SLOTS_H_

#include <cstdint>

#include "platform/mutex.h"

namespace prefer {

class TaskSlots {
 public:
  // A capacity below 1 lets no holder in.
  explicit TaskSlots(std::int64_t capacity) : capacity_(capacity) {}
  // Waits for the holders still inside: they may refer to state that goes
  // with the owner's scope, also when that scope is left by a failure.
  ~TaskSlots() { WaitAll(); }
  TaskSlots(const TaskSlots&) = delete;
  TaskSlots& operator=(const TaskSlots&) = delete;

  // Takes a slot, waiting while all are taken.
  void Acquire();
  // Gives a slot back; one given back without being taken is ignored.
  void Release();
  // Waits until every slot taken has been given back.
  void WaitAll();
  // A new capacity with no slot taken, as if made anew.
  // REQUIRES: no slot is held.
  void Reset(std::int64_t capacity);

 private:
  Mutex mu_;
  CondVar changed_;
  std::int64_t capacity_ GUARDED_BY(mu_);
  std::int64_t taken_ GUARDED_BY(mu_) = 0;
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_TASK_SLOTS_H_
