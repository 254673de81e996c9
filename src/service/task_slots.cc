#include "service/task_slots.h"

#include <algorithm>

#include "db/handles.h"
#include "platform/config.h"
#include "platform/guard.h"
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

void StartLeafTask(TaskSlots& slots, const std::string& id,
                   std::function<void()> task) {
  try {
    std::function<void()> run = [&slots, id, task = std::move(task)] {
      if (!RunGuarded(task)) Log({Value(id), "优选任务出错，已跳过"});
      slots.Release();
    };
    // The leaf pool is never destroyed, so Submit does not refuse.
    if (!LeafExecutor().Submit(std::move(run))) slots.Release();
  } catch (...) {
    slots.Release();  // the task never started
    throw;
  }
}

}  // namespace prefer
