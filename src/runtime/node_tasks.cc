#include "runtime/node_tasks.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/executor.h"

namespace prefer {

namespace {

struct NodeTasks {
  explicit NodeTasks(const NodeTaskOptions& o) : options(o) {
    if (o.run_on_caller_for_tests) return;
    const NodeTaskLimits& l = o.limits;
    frames =
        std::make_unique<Executor>("frames", l.frame_threads, l.frame_queue);
    acks = std::make_unique<Executor>("acks", l.ack_threads, l.ack_queue);
    forward = std::make_unique<Executor>("forward", l.forward_threads,
                                         l.forward_queue);
  }
  const NodeTaskOptions options;
  // All null when the tasks run on the posting thread.
  std::unique_ptr<Executor> frames;
  std::unique_ptr<Executor> acks;
  std::unique_ptr<Executor> forward;
};

// Set once, never destroyed: handlers may still run while the process ends.
std::atomic<NodeTasks*> tasks{nullptr};

NodeTasks& Started() {
  NodeTasks* t = tasks.load();
  if (t == nullptr) {
    std::fputs("node task posted before StartNodeTasks\n", stderr);
    std::abort();
  }
  return *t;
}

}  // namespace

void StartNodeTasks(const NodeTaskOptions& options) {
  if (tasks.load() == nullptr) tasks.store(new NodeTasks(options));
}

std::chrono::milliseconds NodeReadinessPoll() {
  return Started().options.readiness_poll;
}

void RunFrameTask(std::function<void()> task) {
  NodeTasks& t = Started();
  if (!t.frames) return task();
  t.frames->Submit(std::move(task));
}

void PostAck(std::function<void()> task) {
  NodeTasks& t = Started();
  if (!t.acks) return task();
  t.acks->Submit(std::move(task));
}

bool PostForward(std::function<void()> task) {
  NodeTasks& t = Started();
  if (!t.forward) {
    task();
    return true;
  }
  return t.forward->TrySubmit(std::move(task));
}

}  // namespace prefer
