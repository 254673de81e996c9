/*
 * Sends each kind of task to its own bounded pool, or runs it on the posting thread when that pool
 * is null.
 */
#include "runtime/node_tasks.h"

#include <memory>

#include "platform/executor.h"

namespace prefer {

NodeTasks::NodeTasks(const NodeTaskOptions& o) : options_(o) {
  // Leaves all three pools null, which the posting functions read as "run it here".
  if (o.run_on_caller_for_tests) return;
  const NodeTaskLimits& l = o.limits;
  frames_ = std::make_unique<Executor>("frames", l.frame_threads, l.frame_queue);
  acks_ = std::make_unique<Executor>("acks", l.ack_threads, l.ack_queue);
  forward_ =
      std::make_unique<Executor>("forward", l.forward_threads, l.forward_queue);
}

// Defined here because deleting the pools needs the complete Executor type.
NodeTasks::~NodeTasks() = default;

void NodeTasks::EndFrames() { frames_.reset(); }

void NodeTasks::RunFrameTask(std::function<void()> task) {
  if (!frames_) return task();
  frames_->Submit(std::move(task));
}

void NodeTasks::PostAck(std::function<void()> task) {
  if (!acks_) return task();
  acks_->Submit(std::move(task));
}

bool NodeTasks::PostForward(std::function<void()> task) {
  if (!forward_) {
    task();
    return true;
  }
  // True means queued, not yet run.
  return forward_->TrySubmit(std::move(task));
}

}  // namespace prefer
