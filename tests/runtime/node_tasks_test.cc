// The node's task threads as the handlers see them: the options for fuzzing
// run every task on the posting thread, and the pools start threads only as
// tasks arrive.
#include "runtime/node_tasks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace prefer {
namespace {

using namespace std::chrono_literals;

TEST(NodeTasksTest, RunOnTheCallerWhenAsked) {
  NodeTaskOptions options;
  options.readiness_poll = 250ms;
  options.run_on_caller_for_tests = true;
  NodeTasks tasks(options);
  EXPECT_EQ(tasks.readiness_poll(), 250ms);

  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  auto record = [&] { ran.push_back(std::this_thread::get_id()); };
  tasks.RunFrameTask(record);
  tasks.PostAck(record);
  EXPECT_TRUE(tasks.PostForward(record));
  EXPECT_EQ(ran, std::vector<std::thread::id>(3, here));
}

// The threads of this process whose name starts with `prefix` (a pool's
// threads are named "<pool>-<n>").
std::size_t PoolThreads(const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name.rfind(prefix + "-", 0) == 0;
  }
  return n;
}

TEST(NodeTasksTest, PoolsStartThreadsOnlyAsTasksArrive) {
  NodeTaskOptions options;
  options.limits.frame_threads = 64;
  options.limits.ack_threads = 64;
  options.limits.forward_threads = 64;
  NodeTasks tasks(options);
  for (const char* pool : {"frames", "acks", "forward"}) {
    EXPECT_EQ(PoolThreads(pool), 0u) << pool << " threads before any task";
  }

  // One task after another, each after the last one's thread is idle
  // again: one thread per pool is enough for them all.
  for (int i = 0; i < 20; ++i) {
    std::promise<void> ran;
    tasks.PostAck([&ran] { ran.set_value(); });
    ran.get_future().wait();
    std::promise<void> handled;
    tasks.RunFrameTask([&handled] { handled.set_value(); });
    handled.get_future().wait();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(PoolThreads("acks"), 1u);
  EXPECT_EQ(PoolThreads("frames"), 1u);
  EXPECT_EQ(PoolThreads("forward"), 0u);
}

}  // namespace
}  // namespace prefer
