#include "platform/keyed_mutex.h"

namespace prefer {

KeyedMutex::Guard KeyedMutex::Lock(const std::string& key) {
  MutexLock lock(&mu_);
  Entry& entry = entries_[key];  // references stay valid across rehashing
  ++entry.users;
  while (entry.held) released_.Wait(mu_);
  entry.held = true;
  return Guard(this, key);
}

void KeyedMutex::Unlock(const std::string& key) {
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(key);
    it->second.held = false;
    if (--it->second.users == 0) entries_.erase(it);
  }
  // One condition for all keys: waiters of other keys wake and wait again.
  // Few keys are contended at once (one per busy batch worker), so this
  // costs less than a condition per key would.
  released_.SignalAll();
}

std::size_t KeyedMutex::KeysInUse() const {
  MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace prefer
