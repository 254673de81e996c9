// TaskGroup: the slot limit, the guard around each task, the slot given back
// on every way out, and the wait for every task before the owner goes.
#include "platform/task_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gate.h"
#include "log_capture.h"
#include "platform/executor.h"

namespace prefer {
namespace {

using namespace std::chrono_literals;
using ::prefer::testing::Gate;
using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenOnExit;

std::vector<std::string> Bodies(const LogCapture& capture) {
  std::vector<std::string> bodies;
  for (const std::string& line : capture.lines()) {
    bodies.push_back(LogBody(line));
  }
  return bodies;
}

TEST(TaskGroupTest, RunsAtMostItsLimitAtOnceOnAWiderExecutor) {
  Executor pool("test", 4, 16);
  Gate gate;
  std::atomic<int> done{0};
  {
    TaskGroup group(pool, 2);
    OpenOnExit opener{gate};
    std::thread spawner([&] {
      for (int i = 0; i < 5; ++i) {
        group.Spawn([&] {
          gate.Pass();
          ++done;
        });
      }
    });
    ASSERT_TRUE(gate.WaitInside(2));
    // The third Spawn waits for a slot, though the executor has threads free.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(gate.inside(), 2);
    gate.Open();
    spawner.join();
    group.Wait();
    EXPECT_EQ(done.load(), 5);
  }
  EXPECT_EQ(gate.peak(), 2);
}

TEST(TaskGroupTest, ALimitBelowOneRunsOneTaskAtATime) {
  Executor pool("test", 3, 16);
  Gate gate;
  gate.Open();
  {
    TaskGroup group(pool, 0);
    for (int i = 0; i < 4; ++i) group.Spawn([&] { gate.Pass(); });
  }
  EXPECT_EQ(gate.peak(), 1);
}

TEST(TaskGroupTest, TheDestructorWaitsForEveryTask) {
  Executor pool("test", 2, 16);
  std::vector<int> finished(6, 0);
  {
    TaskGroup group(pool, 3);
    for (std::size_t i = 0; i < finished.size(); ++i) {
      group.Spawn([&finished, i] {
        std::this_thread::sleep_for(20ms);
        finished[i] = 1;
      });
    }
  }
  // Read without a lock: the group's end orders the tasks' writes before it.
  EXPECT_THAT(finished, ::testing::Each(1));
}

TEST(TaskGroupTest, AFailingTaskIsLoggedByTheGuardThenItsFailureStepRuns) {
  Executor pool("test", 1, 4);
  std::atomic<int> after{0};
  std::vector<std::string> bodies;
  {
    LogCapture capture;
    {
      TaskGroup group(pool, 1);
      group.Spawn([] { throw std::runtime_error("member exploded"); },
                  [] {
                    Log({"task", "skipped"});
                  });
      // The failed task's slot came back: the next one runs.
      group.Spawn([&] { ++after; });
    }
    bodies = Bodies(capture);
  }
  EXPECT_EQ(after.load(), 1);
  ASSERT_GE(bodies.size(), 2u);
  // The guard's message line first, then the failure step's line; the guard's
  // frame lines may come in between, never the executor's own failure line.
  EXPECT_EQ(bodies[0], "member exploded");
  auto skipped = std::find(bodies.begin(), bodies.end(), "task skipped");
  EXPECT_NE(skipped, bodies.end());
  EXPECT_THAT(
      bodies,
      ::testing::Not(::testing::Contains(::testing::HasSubstr("task failed"))));
}

TEST(TaskGroupTest, ATaskTheExecutorRefusesRunsOnTheCaller) {
  LogCapture capture;
  auto pool = std::make_unique<Executor>("test", 1, 64);
  Gate gate;
  OpenOnExit opener{gate};
  ASSERT_TRUE(pool->Submit([&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitInside(1));
  // The executor starts stopping; its destructor waits for the blocked task.
  Executor* raw = pool.get();
  std::thread stopper([&] { pool.reset(); });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (raw->TrySubmit([] {}) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  {
    TaskGroup group(*raw, 1);
    const std::thread::id here = std::this_thread::get_id();
    std::thread::id ran_on;
    group.Spawn([&] { ran_on = std::this_thread::get_id(); });
    group.Wait();
    EXPECT_EQ(ran_on, here);
  }
  gate.Open();
  stopper.join();
  EXPECT_THAT(Bodies(capture),
              ::testing::Contains(
                  "executor test refused a task: it is stopping; the task "
                  "runs on the caller"));
}

}  // namespace
}  // namespace prefer
