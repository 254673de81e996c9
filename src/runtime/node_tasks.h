// The threads the node's tasks run on (the mapping is written down in
// platform/executor.h): a "frames" pool for handlers, an "acks" pool for
// replies and a "forward" pool for frames passed on to the next node ("bidding"
// ranges run on the batch thread of the range runner, which takes them from
// the journal). Every queue is bounded; each pool starts its threads as
// tasks arrive, up to its limit (platform/executor.h). The node owns its one
// NodeTasks (runtime/node_state.h), made by StartNodeTasks (main routine,
// before Listen) and never destroyed; the free functions below post to it. A task
// posted before StartNodeTasks is a programming error: the process aborts.
// Post* may be called from any thread.
#ifndef PREFER_RUNTIME_NODE_TASKS_H_
#define PREFER_RUNTIME_NODE_TASKS_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace prefer {

struct NodeTaskLimits {
  std::size_t frame_threads = 4;
  std::size_t frame_queue = 1024;  // ~1 KiB per queued frame
  std::size_t ack_threads = 2;
  std::size_t ack_queue = 4096;
  std::size_t forward_threads = 2;
  std::size_t forward_queue = 1024;
};

struct NodeTaskOptions {
  NodeTaskLimits limits;
  // The pause between readiness checks of a batch's wait; the node takes it
  // from its operators' setting (see ReadinessPollInterval,
  // batch/bidding_batch.h).
  std::chrono::milliseconds readiness_poll{10000};
  // For fuzzing the handlers without threads: no pool is started, and every
  // task runs on the thread that posts it.
  bool run_on_caller_for_tests = false;
};

class Executor;

// The pools themselves.
class NodeTasks {
 public:
  explicit NodeTasks(const NodeTaskOptions& options);
  ~NodeTasks();
  NodeTasks(const NodeTasks&) = delete;
  NodeTasks& operator=(const NodeTasks&) = delete;

  std::chrono::milliseconds readiness_poll() const {
    return options_.readiness_poll;
  }
  // As the free functions below.
  void RunFrameTask(std::function<void()> task);
  void PostAck(std::function<void()> task);
  bool PostForward(std::function<void()> task);

 private:
  const NodeTaskOptions options_;
  // All null when the tasks run on the posting thread.
  std::unique_ptr<Executor> frames_;
  std::unique_ptr<Executor> acks_;
  std::unique_ptr<Executor> forward_;
};

// Starts the node's pools; later calls change nothing.
void StartNodeTasks(const NodeTaskOptions& options = {});

// The readiness poll of the started tasks.
std::chrono::milliseconds NodeReadinessPoll();

// A frame's handler. Waits while the frames queue is full: the receive loop
// then stops reading and the kernel drops what its buffer cannot hold.
void RunFrameTask(std::function<void()> task);
// An acknowledgement or error reply. Waits while the acks queue is full
// (replies are quick, so the wait is short).
void PostAck(std::function<void()> task);
// A frame for the next node. False, and the task dropped, when the forward
// queue is full: its sends are retried for up to 5 s each, and a flood must
// not stall the handlers that acknowledge.
bool PostForward(std::function<void()> task);

}  // namespace prefer

#endif  // PREFER_RUNTIME_NODE_TASKS_H_
