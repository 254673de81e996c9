/*
 * Checks the thread pool's promises: bounded threads and queue, no lost tasks, and survival of
 * tasks that throw. Tasks bump atomic counters, which are read once WaitIdle or the pool's
 * destructor has seen the work finished. Where timing matters, a Gate holds the workers in place,
 * so the queue fills in a known way.
 */
#include "platform/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "gate.h"
#include "log_capture.h"

namespace prefer {
namespace {

using namespace std::chrono_literals;
using ::prefer::testing::Gate;
using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenOnExit;

TEST(ExecutorTest, RunsAtMostItsThreadsAtOnceAndQueuesAtMostItsCapacity) {
  // Gate and counter are declared outside the block because tasks use them until the pool's
  // destructor has joined its workers.
  Gate gate;
  std::atomic<int> done{0};
  {
    Executor pool("test", 3, 2);
    // Declared after the pool, so destroyed before it: if an ASSERT returns early, the gate opens
    // first and the pool's destructor can join.
    OpenOnExit opener{gate};
    EXPECT_EQ(pool.threads(), 3u);
    EXPECT_EQ(pool.capacity(), 2u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        gate.Pass();
        ++done;
      }));
    }
    // A task not yet picked up would still take a queue place and upset the counts below.
    ASSERT_TRUE(gate.WaitInside(3));
    // Three running, two queued: the queue is full now.
    EXPECT_TRUE(pool.TrySubmit([&] { ++done; }));
    EXPECT_TRUE(pool.TrySubmit([&] { ++done; }));
    EXPECT_FALSE(pool.TrySubmit([&] { ++done; }));

    std::atomic<bool> submitted{false};
    std::thread blocked([&] {
      pool.Submit([&] { ++done; });
      submitted = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(submitted) << "Submit waits while the queue is full";
    gate.Open();
    blocked.join();
    EXPECT_TRUE(submitted);
    pool.WaitIdle();
    // Three gated, two queued and one from the blocked thread; the refused task never runs.
    EXPECT_EQ(done, 6);
  }
  EXPECT_EQ(gate.peak(), 3);
}

TEST(ExecutorTest, DestructionRunsWhatIsQueuedAndJoins) {
  Gate gate;
  std::atomic<int> done{0};
  {
    Executor pool("drain", 1, 100);
    OpenOnExit opener{gate};
    pool.Submit([&] { gate.Pass(); });
    // The queue of 100 holds all 50, so Submit does not block while the only worker waits at the
    // gate.
    for (int i = 0; i < 50; ++i) pool.Submit([&] { ++done; });
    ASSERT_TRUE(gate.WaitInside(1));
    gate.Open();
  }
  EXPECT_EQ(done, 50);
}

TEST(ExecutorTest, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  LogCapture capture;
  std::atomic<int> done{0};
  {
    Executor pool("frames", 1, 8);
    pool.Submit([] { throw std::runtime_error("bad frame"); });
    // Not a std::exception, so there is no message to log.
    pool.Submit([] { throw 7; });
    pool.Submit([&] { ++done; });
    pool.WaitIdle();
  }
  EXPECT_EQ(done, 1);
  std::vector<std::string> bodies;
  for (const auto& line : capture.lines()) bodies.push_back(LogBody(line));
  EXPECT_THAT(bodies,
              ::testing::ElementsAre("frames task failed: bad frame",
                                     "frames task failed: unknown exception"));
}

TEST(ExecutorTest, ZeroSizesMeanOne) {
  Executor pool("tiny", 0, 0);
  EXPECT_EQ(pool.threads(), 1u);
  EXPECT_EQ(pool.capacity(), 1u);
  std::atomic<int> done{0};
  // With one queue place, Submit has to wait for room again and again rather than drop a task.
  for (int i = 0; i < 20; ++i) pool.Submit([&] { ++done; });
  pool.WaitIdle();
  EXPECT_EQ(done, 20);
}

TEST(ExecutorTest, ManyProducersLoseNothing) {
  std::atomic<int> done{0};
  {
    Executor pool("many", 2, 4);
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 500; ++i) pool.Submit([&] { ++done; });
      });
    }
    // Producers are joined first, as the pool may fall idle briefly between their submissions.
    for (auto& t : producers) t.join();
    pool.WaitIdle();
    EXPECT_EQ(done, 2000);
  }
}

TEST(ExecutorTest, BackgroundExecutorIsOneProcessWidePool) {
  Executor& a = BackgroundExecutor();
  EXPECT_EQ(&a, &BackgroundExecutor());
  std::atomic<bool> ran{false};
  ASSERT_TRUE(a.Submit([&] { ran = true; }));
  a.WaitIdle();
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace prefer
