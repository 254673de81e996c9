/*
 * Runs each caller's tasks as a group with its own limit, on threads that all groups share.
 */
#include "service/leaf_tasks.h"

#include <algorithm>
#include <utility>

#include "db/handles.h"
#include "platform/executor.h"
#include "platform/log.h"

namespace prefer {
namespace {

Executor& LeafExecutor() {
  // The handle sizes are read once, at first use: 50 and 30 slots give 64 threads, no handles give
  // 4.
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

}  // namespace

LeafTasks::LeafTasks(std::int64_t limit) : group_(LeafExecutor(), limit) {}

// The failure handler copies `id`, since the caller's string may be gone when the task fails.
void LeafTasks::Spawn(const std::string& id, std::function<void()> task) {
  group_.Spawn(std::move(task), [id] {
    Log({Value(id), "优选任务出错，已跳过"});
  });
}

}  // namespace prefer
