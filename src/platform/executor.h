// Executor: a fixed number of threads taking tasks from a bounded queue.
// Submit blocks while the queue is full, TrySubmit reports it; a task that
// throws is caught and logged, so no exception leaves a worker. The
// destructor runs what is still queued and joins every thread. Submit,
// TrySubmit and WaitIdle may be called from any thread; a task must not
// Submit to its own full executor (it would wait for itself).
//
// How the node's tasks map onto threads (the design speaks of cheap tasks;
// threads are not, and a flood of frames must not exhaust them):
//   receive   one thread (UdpClient::Listen) reads frames and hands each to
//             the "frames" pool with Submit; when that pool is full the
//             receive thread waits and the kernel's socket buffer absorbs or
//             drops datagrams (UDP's own backpressure).
//   frames    a pool that decodes each frame and runs ProcessUdpMsg. A
//             "bidding" handler only hands its range to the journal's
//             group-commit writer and returns (the acknowledgement follows
//             the commit), so frames of other kinds keep flowing.
//   acks      a pool of its own for acknowledgements and error replies, so
//             they go out at once even while other sends are being retried
//             for up to 5 seconds.
//   forward   a pool for notifications passed on to the next node, each send
//             retried for up to 5 seconds.
//   writer    one thread (journal/journal_writer.h) that commits arriving
//             ranges, passed-on notifications and acknowledgements in groups.
//   batch     one thread (the range runner) that takes the "bidding" ranges
//             from the journal in arrival order and holds the batch lock
//             `lock` while it runs IncData, sendNextNode and the readiness
//             wait, one range after the other.
//   outbox    one thread that sends unacknowledged notifications again.
//   workers   per batch, an executor of "scoringPoolSize" threads for the
//             per-record workers, made for the batch and joined when it ends.
//   leaf      one process-wide pool for the group lookups and member tasks
//             of every Preferred call (service/leaf_tasks.h); each call lets
//             at most "preferPoolSize" of its tasks run at once (TaskGroup).
//             Leaf tasks never wait for other tasks, so sharing the pool
//             cannot deadlock.
//   background  BackgroundExecutor(): a small process-wide pool for the
//             guard's frame lines and other short fire-and-forget work. The
//             log writer's backup clean-up runs on the writer's own single
//             thread, which makes the runs one at a time by construction.
#ifndef PREFER_PLATFORM_EXECUTOR_H_
#define PREFER_PLATFORM_EXECUTOR_H_

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"

namespace prefer {

class Executor {
 public:
  using Task = std::function<void()>;

  // Starts `threads` workers (at least 1) with room for `queue_capacity`
  // waiting tasks (at least 1). `name` shows in thread names and log lines.
  Executor(std::string name, std::size_t threads, std::size_t queue_capacity);
  // Runs the queued tasks, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`, waiting while the queue is full. False only when the
  // executor is being destroyed (the task is then dropped).
  bool Submit(Task task) EXCLUDES(mu_);
  // Queues `task` when there is room now; false when the queue is full.
  bool TrySubmit(Task task) EXCLUDES(mu_);
  // Waits until the queue is empty and no task is running.
  void WaitIdle() EXCLUDES(mu_);

  std::size_t threads() const { return workers_.size(); }
  std::size_t capacity() const { return capacity_; }
  const std::string& name() const { return name_; }

 private:
  void WorkerLoop(std::size_t index) EXCLUDES(mu_);

  const std::string name_;
  const std::size_t capacity_;

  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  CondVar idle_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;

  std::vector<std::thread> workers_;
};

// The process-wide background pool (2 threads). Created at first use and
// never destroyed, so tasks queued while the process exits stay safe.
Executor& BackgroundExecutor();

}  // namespace prefer

#endif  // PREFER_PLATFORM_EXECUTOR_H_
