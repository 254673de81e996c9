// The threads the node's tasks run on (the mapping is written down in
// platform/executor.h): a "frames" pool for handlers, an "acks" pool for
// replies and a "forward" pool for frames passed on to the next node ("bidding"
// ranges run on the batch thread of the range runner, which takes them from
// the journal). Every queue is bounded; each pool starts its threads as
// tasks arrive, up to its limit (platform/executor.h). The Node (node/node.h)
// owns its one NodeTasks, made before the endpoint listens and handed by
// reference to the rooms that post to it; its destructor runs what is still
// queued and joins every thread. Its functions may be called from any
// thread.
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
  // A frame's handler. Waits while the frames queue is full: the receive
  // loop then stops reading and the kernel drops what its buffer cannot hold.
  void RunFrameTask(std::function<void()> task);
  // An acknowledgement or error reply. Waits while the acks queue is full
  // (replies are quick, so the wait is short).
  void PostAck(std::function<void()> task);
  // A frame for the next node. False, and the task dropped, when the forward
  // queue is full: its sends are retried for up to 5 s each, and a flood must
  // not stall the handlers that acknowledge.
  bool PostForward(std::function<void()> task);

  // Runs the frame handlers queued, waits for those running and joins the
  // frames pool's threads. REQUIRES: no frame is handed over meanwhile or
  // afterwards (the receive loop has ended). The acks and forward pools go on (what the handlers left for the
  // journal's writer still posts to them) until the destructor.
  void EndFrames();

 private:
  const NodeTaskOptions options_;
  // All null when the tasks run on the posting thread.
  std::unique_ptr<Executor> frames_;
  std::unique_ptr<Executor> acks_;
  std::unique_ptr<Executor> forward_;
};

}  // namespace prefer

#endif  // PREFER_RUNTIME_NODE_TASKS_H_
