#include "platform/executor.h"

#include <pthread.h>

#include <exception>
#include <utility>

#include "platform/log.h"

namespace prefer {

Executor::Executor(std::string name, std::size_t threads,
                   std::size_t queue_capacity)
    : name_(std::move(name)),
      capacity_(queue_capacity > 0 ? queue_capacity : 1) {
  if (threads == 0) threads = 1;
  workers_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      workers_.emplace_back([this, i] { WorkerLoop(i); });
    }
  } catch (...) {
    // std::thread's constructor throws std::system_error (no thread left).
    // Threads that did start must be joined before the members go.
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    not_empty_.SignalAll();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Executor::~Executor() {
  {
    MutexLock lock(&mu_);
    stopping_ = true;
  }
  not_empty_.SignalAll();
  not_full_.SignalAll();
  for (auto& t : workers_) t.join();
}

bool Executor::Submit(Task task) {
  {
    MutexLock lock(&mu_);
    while (!stopping_ && queue_.size() >= capacity_) not_full_.Wait(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  not_empty_.Signal();
  return true;
}

bool Executor::TrySubmit(Task task) {
  {
    MutexLock lock(&mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  not_empty_.Signal();
  return true;
}

void Executor::WaitIdle() {
  MutexLock lock(&mu_);
  while (!queue_.empty() || running_ != 0) idle_.Wait(mu_);
}

void Executor::WorkerLoop(std::size_t index) {
  // Linux limits thread names to 15 characters.
  std::string thread_name = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  for (;;) {
    Task task;
    {
      MutexLock lock(&mu_);
      while (!stopping_ && queue_.empty()) not_empty_.Wait(mu_);
      if (queue_.empty()) return;  // stopping and drained
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    not_full_.Signal();
    try {
      task();
    } catch (const std::exception& e) {
      // The top of a pool thread: whatever a task's standard calls throw
      // (allocation, file system) stops here, not in std::terminate.
      Log({name_ + " task failed:", e.what()});
    } catch (...) {
      Log({name_ + " task failed:", "unknown exception"});
    }
    task = nullptr;  // release what the task holds outside the lock
    MutexLock lock(&mu_);
    --running_;
    if (queue_.empty() && running_ == 0) idle_.SignalAll();
  }
}

Executor& BackgroundExecutor() {
  static Executor* background = new Executor("background", 2, 4096);
  return *background;
}

}  // namespace prefer
