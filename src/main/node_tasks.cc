/*
 * Hands the node's work to four separate executors, so that a backlog of one kind does not occupy
 * the threads of another. Before StartNodeTasks has stored them, a posted task runs on the
 * caller's thread, or goes to the batch sink if one is set. PostForward and PostBatch return
 * whether the task was taken; the other two return nothing.
 */
#include "main/node_tasks.h"

#include <atomic>

#include "platform/executor.h"

namespace prefer {

namespace {

struct NodeTasks {
  explicit NodeTasks(const NodeTaskLimits& l)
      : frames("frames", l.frame_threads, l.frame_queue),
        acks("acks", l.ack_threads, l.ack_queue),
        forward("forward", l.forward_threads, l.forward_queue),
        batch("batch", 1, l.batch_queue) {}
  Executor frames;
  Executor acks;
  Executor forward;
  // Has a single thread, so batches run one after another.
  Executor batch;
};

// Set once, never destroyed: handlers may still run while the process ends.
std::atomic<NodeTasks*> tasks{nullptr};

void RunHere(const std::function<void()>& task) { task(); }

// Set before any frame is handled, then only read.
std::function<bool(std::function<void()>)> batch_sink;

}  // namespace

void StartNodeTasks(const NodeTaskLimits& limits) {
  // A later call keeps the existing executors and ignores its limits.
  if (tasks.load() == nullptr) tasks.store(new NodeTasks(limits));
}

void RunFrameTask(std::function<void()> task) {
  NodeTasks* t = tasks.load();
  if (t == nullptr) return RunHere(task);
  t->frames.Submit(std::move(task));
}

void PostAck(std::function<void()> task) {
  NodeTasks* t = tasks.load();
  if (t == nullptr) return RunHere(task);
  t->acks.Submit(std::move(task));
}

bool PostForward(std::function<void()> task) {
  NodeTasks* t = tasks.load();
  if (t == nullptr) {
    // The task has finished by the time true is returned.
    RunHere(task);
    return true;
  }
  return t->forward.TrySubmit(std::move(task));
}

bool PostBatch(std::function<void()> task) {
  NodeTasks* t = tasks.load();
  if (t == nullptr) {
    if (batch_sink) return batch_sink(std::move(task));
    RunHere(task);
    return true;
  }
  return t->batch.TrySubmit(std::move(task));
}

void SetBatchSinkBeforeStart(std::function<bool(std::function<void()>)> sink) {
  batch_sink = std::move(sink);
}

}  // namespace prefer
