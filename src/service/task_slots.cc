#include "service/task_slots.h"

#include <algorithm>

#include "db/handles.h"
#include "platform/config.h"
#include "platform/log.h"

namespace prefer {

std::int64_t PoolSizeAtLeastOne(const std::string& key) {
  std::int64_t size = ConfigInt(key);
  if (size >= 1) return size;
  Log({Value(key), Value(size), "小于1，按1运行"});
  return 1;
}

Executor& LeafExecutor() {
  static Executor* const pool = [] {
    std::int64_t slots = 0;
    if (Mgo_Main != nullptr) slots += Mgo_Main->Size;
    if (Mgo_Extract != nullptr) slots += Mgo_Extract->Size;
    auto threads =
        static_cast<std::size_t>(std::clamp<std::int64_t>(slots, 4, 64));
    // Never destroyed: a call may still be running when the process exits.
    return new Executor("leaf", threads, 4096);
  }();
  return *pool;
}

}  // namespace prefer
