#include "platform/executor.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#include "platform/log.h"

namespace prefer {

Executor::Executor(std::string name, std::size_t max_threads,
                   std::size_t queue_capacity)
    : name_(std::move(name)),
      max_threads_(max_threads > 0 ? max_threads : 1),
      capacity_(queue_capacity > 0 ? queue_capacity : 1) {}

Executor::~Executor() {
  std::vector<std::thread> workers;
  {
    MutexLock lock(&mu_);
    stopping_ = true;
    workers.swap(workers_);  // no thread is started once stopping
  }
  not_empty_.SignalAll();
  not_full_.SignalAll();
  for (auto& t : workers) t.join();
}

std::string Executor::GrowLocked() {
  if (queue_.size() <= waiting_ || workers_.size() >= max_threads_) return {};
  try {
    const std::size_t index = workers_.size();
    // Room first: a thread that started must always be kept for the join.
    if (workers_.capacity() == index) {
      workers_.reserve(
          std::min(max_threads_, std::max<std::size_t>(4, 2 * index)));
    }
    workers_.emplace_back([this, index] { WorkerLoop(index); });
    start_failure_logged_ = false;  // a later failure is news again
    return {};
  } catch (const std::system_error& e) {
    // What pthread_create reports: no thread or no address space for its
    // stack left ("Resource temporarily unavailable").
    return e.what();
  } catch (const std::bad_alloc& e) {
    return e.what();
  }
}

Executor::Queued Executor::Enqueue(Task& task, bool wait) {
  std::string failure;
  std::size_t running = 0;
  Queued queued = Queued::kQueued;
  {
    MutexLock lock(&mu_);
    while (wait && !stopping_ && queue_.size() >= capacity_) {
      not_full_.Wait(mu_);
    }
    if (stopping_ || queue_.size() >= capacity_) return Queued::kRefused;
    queue_.push_back(std::move(task));  // on std::bad_alloc, nothing changed
    failure = GrowLocked();
    running = workers_.size();
    if (!failure.empty() && running == 0) {
      // Nobody would ever take it.
      task = std::move(queue_.back());
      queue_.pop_back();
      queued = Queued::kNoThread;
    }
  }
  if (queued == Queued::kQueued) not_empty_.Signal();
  if (!failure.empty()) ReportStartFailure(failure, running);
  return queued;
}

void Executor::ReportStartFailure(const std::string& cause,
                                  std::size_t running) {
  {
    MutexLock lock(&mu_);
    if (start_failure_logged_) return;
    start_failure_logged_ = true;
  }
  try {
    if (running == 0) {
      Log({name_ + ": cannot start a thread (" + cause +
           "): its tasks run on the threads that hand them over"});
    } else {
      Log({name_ + ": cannot start a thread (" + cause + "):",
           static_cast<std::int64_t>(running), "threads take its tasks"});
    }
  } catch (...) {
    // Out of memory for the line as well: the tasks still run.
  }
}

bool Executor::Submit(Task task) {
  switch (Enqueue(task, /*wait=*/true)) {
    case Queued::kQueued:
      return true;
    case Queued::kRefused:
      return false;
    case Queued::kNoThread:
      break;
  }
  {
    MutexLock lock(&mu_);
    ++running_;
  }
  RunTask(task);
  MutexLock lock(&mu_);
  --running_;
  if (queue_.empty() && running_ == 0) idle_.SignalAll();
  return true;
}

bool Executor::TrySubmit(Task task) {
  return Enqueue(task, /*wait=*/false) == Queued::kQueued;
}

// An empty queue is not enough, since a popped task may still be running. A task that calls this
// on its own executor waits forever, because running_ counts it.
void Executor::WaitIdle() {
  MutexLock lock(&mu_);
  while (!queue_.empty() || running_ != 0) idle_.Wait(mu_);
}

std::size_t Executor::threads() {
  MutexLock lock(&mu_);
  return workers_.size();
}

void Executor::RunTask(Task& task) noexcept {
  try {
    try {
      task();
    } catch (const std::exception& e) {
      // The top of a pool thread: whatever a task's standard calls throw
      // (allocation, file system) stops here, not in std::terminate.
      Log({name_ + " task failed:", e.what()});
    } catch (...) {
      Log({name_ + " task failed:", "unknown exception"});
    }
  } catch (...) {
    // The line itself could not be made (out of memory).
  }
  try {
    task = nullptr;  // release what the task holds outside the lock
  } catch (...) {
  }
}

void Executor::WorkerLoop(std::size_t index) {
  try {
    // Linux limits thread names to 15 characters.
    std::string thread_name =
        (name_ + "-" + std::to_string(index)).substr(0, 15);
    pthread_setname_np(pthread_self(), thread_name.c_str());
  } catch (...) {
    // Unnamed, it works all the same.
  }
  // The lock is held from a task's end to the wait for the next one, so a
  // thread that is done is counted as waiting before anyone can see it idle.
  mu_.Lock();
  for (;;) {
    ++waiting_;
    while (!stopping_ && queue_.empty()) not_empty_.Wait(mu_);
    --waiting_;
    if (queue_.empty()) break;  // stopping and drained
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    mu_.Unlock();
    not_full_.Signal();
    RunTask(task);  // leaves `task` empty
    mu_.Lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.SignalAll();
  }
  mu_.Unlock();
}

Executor& BackgroundExecutor() {
  // The draining destructor never runs for this pool, so tasks still queued at process exit may
  // not be run.
  static Executor* background = new Executor("background", 2, 4096);
  return *background;
}

}  // namespace prefer
