#include "platform/task_slots.h"

namespace prefer {

void TaskSlots::Acquire() {
  MutexLock lock(&mu_);
  while (taken_ >= capacity_) changed_.Wait(mu_);
  ++taken_;
}

void TaskSlots::Release() {
  // Notified under the lock: once the owner sees the last slot back it may
  // destroy this object, so nothing of it may be touched after the unlock.
  MutexLock lock(&mu_);
  if (taken_ > 0) --taken_;
  changed_.SignalAll();
}

void TaskSlots::WaitAll() {
  MutexLock lock(&mu_);
  while (taken_ != 0) changed_.Wait(mu_);
}

void TaskSlots::Reset(std::int64_t capacity) {
  MutexLock lock(&mu_);
  capacity_ = capacity;
  taken_ = 0;
  changed_.SignalAll();
}

}  // namespace prefer
