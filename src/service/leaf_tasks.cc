#include "service/leaf_tasks.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "mongodb/mongodb_sim.h"
#include "platform/executor.h"
#include "platform/log.h"

namespace prefer {
namespace {

// The context's pool, or the one of the contexts without one.
Executor& LeafPoolOf(const BatchContext& ctx) {
  if (ctx.shared.leaf_pool != nullptr) return *ctx.shared.leaf_pool;
  // Never destroyed: a tool's call may still be running when it exits.
  static Executor* const pool =
      MakeLeafPool(ctx.Main(), ctx.Extract()).release();
  return *pool;
}

}  // namespace

std::unique_ptr<Executor> MakeLeafPool(const MongodbSim* main,
                                       const MongodbSim* extract) {
  std::int64_t slots = 0;
  if (main != nullptr) slots += main->Size;
  if (extract != nullptr) slots += extract->Size;
  const auto threads =
      static_cast<std::size_t>(std::clamp<std::int64_t>(slots, 4, 64));
  return std::make_unique<Executor>("leaf", threads, 4096);
}

LeafTasks::LeafTasks(const BatchContext& ctx, std::int64_t limit)
    : group_(LeafPoolOf(ctx), limit) {}

// The failure handler copies `id`, since the caller's string may be gone when the task fails.
void LeafTasks::Spawn(const std::string& id, std::function<void()> task) {
  group_.Spawn(std::move(task), [id] {
    Log({Value(id), "优选任务出错，已跳过"});
  });
}

}  // namespace prefer
