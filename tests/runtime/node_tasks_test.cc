// The node's task threads as the handlers see them: a task posted before the
// threads exist is refused loudly, and the options for fuzzing run every task
// on the posting thread.
#include "runtime/node_tasks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace prefer {
namespace {

using namespace std::chrono_literals;

// One test: the tasks, once started, stay started for the process.
TEST(NodeTasksTest, RefusedBeforeStartThenRunOnTheCallerWhenAsked) {
  EXPECT_DEATH(PostAck([] {}), "node task posted before StartNodeTasks");
  EXPECT_DEATH(PostForward([] {}), "node task posted before StartNodeTasks");

  NodeTaskOptions options;
  options.readiness_poll = 250ms;
  options.run_on_caller_for_tests = true;
  StartNodeTasks(options);
  EXPECT_EQ(NodeReadinessPoll(), 250ms);

  const std::thread::id here = std::this_thread::get_id();
  std::vector<std::thread::id> ran;
  auto record = [&] { ran.push_back(std::this_thread::get_id()); };
  RunFrameTask(record);
  PostAck(record);
  EXPECT_TRUE(PostForward(record));
  EXPECT_EQ(ran, std::vector<std::thread::id>(3, here));

  // A second start changes nothing.
  NodeTaskOptions other;
  other.readiness_poll = 1ms;
  StartNodeTasks(other);
  EXPECT_EQ(NodeReadinessPoll(), 250ms);
}

}  // namespace
}  // namespace prefer
