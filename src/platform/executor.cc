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
    // Threads that did start must be joined before the members go.
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    not_empty_.notify_all();
    for (auto& t : workers_) t.join();
    throw;
  }
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& t : workers_) t.join();
}

bool Executor::Submit(Task task) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock,
                   [this] { return stopping_ || queue_.size() < capacity_; });
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  not_empty_.notify_one();
  return true;
}

bool Executor::TrySubmit(Task task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(task));
  }
  not_empty_.notify_one();
  return true;
}

void Executor::WaitIdle() {
  std::unique_lock<std::mutex> lock(mu_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void Executor::WorkerLoop(std::size_t index) {
  // Linux limits thread names to 15 characters.
  std::string thread_name = (name_ + "-" + std::to_string(index)).substr(0, 15);
  pthread_setname_np(pthread_self(), thread_name.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    not_empty_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping and drained
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    not_full_.notify_one();
    try {
      task();
    } catch (const std::exception& e) {
      Log({name_ + " task failed:", e.what()});
    } catch (...) {
      Log({name_ + " task failed:", "unknown exception"});
    }
    task = nullptr;  // release what the task holds outside the lock
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

Executor& BackgroundExecutor() {
  static Executor* background = new Executor("background", 2, 4096);
  return *background;
}

}  // namespace prefer
