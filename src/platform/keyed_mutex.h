// KeyedMutex: one mutual-exclusion lock per text key, made when a holder or
// waiter first asks for the key and dropped when the last of them leaves, so
// the table holds only the keys in use and never grows with the number of
// keys seen over a process's life. Any thread may call Lock; a Guard is
// released by the thread that holds it (or moved to another owner).
//
// A holder must not ask for a second key while it holds one: that is the one
// rule that keeps two holders from waiting for each other.
#ifndef PREFER_PLATFORM_KEYED_MUTEX_H_
#define PREFER_PLATFORM_KEYED_MUTEX_H_

#include <cstddef>
#include <string>
#include <unordered_map>

#include "platform/mutex.h"

namespace prefer {

class KeyedMutex {
 public:
  // Holds the lock of one key until destroyed or moved from.
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), key_(std::move(other.key_)) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Unlock(key_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, std::string key)
        : owner_(owner), key_(std::move(key)) {}
    KeyedMutex* owner_;
    std::string key_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits while another holder has `key`, then holds it.
  [[nodiscard]] Guard Lock(const std::string& key) EXCLUDES(mu_);

  // Keys with a holder or a waiter (for tests and diagnostics).
  std::size_t KeysInUse() const EXCLUDES(mu_);

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters
  };

  void Unlock(const std::string& key) EXCLUDES(mu_);

  mutable Mutex mu_;
  CondVar released_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_KEYED_MUTEX_H_
