#include "platform/task_slots.h"

namespace prefer {

void TaskSlots::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return taken_ < capacity_; });
  ++taken_;
}

void TaskSlots::Release() {
  // Notified under the lock: once the owner sees the last slot back it may
  // destroy this object, so nothing of it may be touched after the unlock.
  std::lock_guard<std::mutex> lock(mu_);
  if (taken_ > 0) --taken_;
  changed_.notify_all();
}

void TaskSlots::WaitAll() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return taken_ == 0; });
}

void TaskSlots::Reset(std::int64_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  capacity_ = capacity;
  taken_ = 0;
  changed_.notify_all();
}

}  // namespace prefer
