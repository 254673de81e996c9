#include "service/leaf_tasks.h"

#include <algorithm>
#include <utility>

#include "mongodb/mongodb_sim.h"
#include "platform/executor.h"
#include "platform/log.h"

namespace prefer {
namespace {

Executor& LeafExecutor(const BatchContext& ctx) {
  static Executor* const pool = [&ctx] {
    std::int64_t slots = 0;
    if (MongodbSim* main = ctx.Main(); main != nullptr) slots += main->Size;
    if (MongodbSim* extract = ctx.Extract(); extract != nullptr) {
      slots += extract->Size;
    }
    auto threads =
        static_cast<std::size_t>(std::clamp<std::int64_t>(slots, 4, 64));
    // Never destroyed: a call may still be running when the process exits.
    return new Executor("leaf", threads, 4096);
  }();
  return *pool;
}

}  // namespace

LeafTasks::LeafTasks(const BatchContext& ctx, std::int64_t limit)
    : group_(LeafExecutor(ctx), limit) {}

void LeafTasks::Spawn(const std::string& id, std::function<void()> task) {
  group_.Spawn(std::move(task), [id] {
    Log({Value(id), "优选任务出错，已跳过"});
  });
}

}  // namespace prefer
