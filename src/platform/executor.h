// Executor: up to a given number of threads taking tasks from a bounded
// queue. Threads are started only as tasks arrive: one more when a task is
// queued and no idle thread is left to take it, so a pool never has more
// threads than tasks were handed to it, however large its limit. Submit
// blocks while the queue is full, TrySubmit reports it; a task that throws is
// caught and logged, so no exception leaves a worker. The destructor runs
// what is still queued and joins every thread. Submit, TrySubmit and WaitIdle
// may be called from any thread; a task must not Submit to its own full
// executor (it would wait for itself).
//
// A thread that cannot be started (the process is out of threads or address
// space) never ends the process: the executor logs the cause once, and its
// threads already running take the task. When it has none, Submit runs the
// task on the calling thread and TrySubmit refuses it.
//
// The node's pools and threads, and which task runs where, are listed where
// their owner makes them (node/node_pools.h).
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

  // At most `max_threads` workers (at least 1), none started yet, with room
  // for `queue_capacity` waiting tasks (at least 1). `name` shows in thread
  // names and log lines.
  Executor(std::string name, std::size_t max_threads,
           std::size_t queue_capacity);
  // Runs the queued tasks, then joins the workers.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`, waiting while the queue is full; runs it on this thread
  // when the executor has no thread and cannot start one. False only when
  // the executor is being destroyed (the task is then dropped). Raises
  // std::bad_alloc when the task cannot be queued (the task is then dropped).
  bool Submit(Task task) EXCLUDES(mu_);
  // Queues `task` when there is room now; false when the queue is full, or
  // when the executor has no thread and cannot start one.
  bool TrySubmit(Task task) EXCLUDES(mu_);
  // Waits until the queue is empty and no task is running.
  void WaitIdle() EXCLUDES(mu_);

  // The threads started so far.
  std::size_t threads() EXCLUDES(mu_);
  std::size_t max_threads() const { return max_threads_; }
  std::size_t capacity() const { return capacity_; }
  const std::string& name() const { return name_; }

 private:
  enum class Queued { kQueued, kRefused, kNoThread };
  // Queues `task` (when `wait`, waiting for room) and starts a thread for it
  // when none is idle. kNoThread: none runs and none could be started; the
  // task is given back in `task`.
  Queued Enqueue(Task& task, bool wait) EXCLUDES(mu_);
  // Starts one more thread when the queued tasks outnumber the idle threads
  // and the limit allows it. The failure's text when a start failed.
  std::string GrowLocked() REQUIRES(mu_);
  // Logs a failed start, once per run of failures.
  void ReportStartFailure(const std::string& cause, std::size_t running)
      EXCLUDES(mu_);
  void RunTask(Task& task) noexcept;
  void WorkerLoop(std::size_t index) EXCLUDES(mu_);

  const std::string name_;
  const std::size_t max_threads_;
  const std::size_t capacity_;

  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  CondVar idle_;
  std::deque<Task> queue_ GUARDED_BY(mu_);
  std::size_t running_ GUARDED_BY(mu_) = 0;
  // Threads waiting for a task (each takes the next one queued).
  std::size_t waiting_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  // A failed start was logged; cleared by the next start that succeeds.
  bool start_failure_logged_ GUARDED_BY(mu_) = false;

  std::vector<std::thread> workers_ GUARDED_BY(mu_);
};

// The process-wide background pool (up to 2 threads). Created at first use
// and never destroyed, so tasks queued while the process exits stay safe.
Executor& BackgroundExecutor();

}  // namespace prefer

#endif  // PREFER_PLATFORM_EXECUTOR_H_
