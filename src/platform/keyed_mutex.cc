#include "platform/keyed_mutex.h"

namespace prefer {

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  std::unique_lock<std::mutex> lock(mu_);
  Entry& entry = entries_[key];  // references stay valid across rehashing
  ++entry.users;
  released_.wait(lock, [&entry] { return !entry.held; });
  entry.held = true;
  return Guard(this, key);
}

void KeyedMutex::Unlock(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
  }
  // One condition for all keys: waiters of other keys wake and wait again.
  // Few keys are contended at once (one per busy batch worker), so this
  // costs less than a condition per key would.
  released_.notify_all();
}

std::size_t KeyedMutex::KeysInUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace prefer
