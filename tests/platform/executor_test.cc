#include "platform/executor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "address_limit.h"
#include "gate.h"
#include "log_capture.h"
#include "platform/task_group.h"

namespace prefer {
namespace {

using namespace std::chrono_literals;
using ::prefer::testing::Gate;
using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;
using ::prefer::testing::OpenOnExit;

TEST(ExecutorTest, RunsAtMostItsThreadsAtOnceAndQueuesAtMostItsCapacity) {
  Gate gate;
  std::atomic<int> done{0};
  {
    Executor pool("test", 3, 2);
    OpenOnExit opener{gate};
    EXPECT_EQ(pool.max_threads(), 3u);
    EXPECT_EQ(pool.capacity(), 2u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.Submit([&] {
        gate.Pass();
        ++done;
      }));
    }
    ASSERT_TRUE(gate.WaitInside(3));
    EXPECT_EQ(pool.threads(), 3u);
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
  EXPECT_EQ(pool.max_threads(), 1u);
  EXPECT_EQ(pool.capacity(), 1u);
  std::atomic<int> done{0};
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

TEST(ExecutorTest, ThreadsStartOnlyAsTasksArriveAndNoneIdles) {
  Gate gate;
  {
    // A limit far above the work: no thread exists before the first task,
    // and never more threads than tasks that were waiting at once.
    Executor pool("wide", 700, 700);
    OpenOnExit opener{gate};
    EXPECT_EQ(pool.threads(), 0u);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.Submit([&] { gate.Pass(); }));
    ASSERT_TRUE(gate.WaitInside(12));
    EXPECT_EQ(pool.threads(), 12u);
    gate.Open();
    pool.WaitIdle();
    // Idle threads take the next tasks; none is added for them.
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(pool.Submit([] {}));
      pool.WaitIdle();
    }
    EXPECT_EQ(pool.threads(), 12u);
  }
  {
    Executor one_at_a_time("serial", 64, 64);
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(one_at_a_time.Submit([] {}));
      one_at_a_time.WaitIdle();
    }
    EXPECT_EQ(one_at_a_time.threads(), 1u);
  }
}

// Runs in a child process (a death test): the child limits its own address
// space so that threads can no longer be started, then exits 0 when the
// tasks ran as they should, and with the number of a failed step otherwise.
// What the executor logs goes to the child's standard error, which the test
// matches.
[[noreturn]] void NoThreadCanStart() {
  if (!::prefer::testing::LimitAddressSpace(1 << 20)) std::_Exit(10);
  const std::thread::id here = std::this_thread::get_id();
  Executor pool("tight", 8, 8);
  std::atomic<int> ran_here{0};
  for (int i = 0; i < 3; ++i) {
    if (!pool.Submit([&] { ran_here += std::this_thread::get_id() == here; }))
      std::_Exit(11);
  }
  if (ran_here != 3 || pool.threads() != 0) std::_Exit(12);
  // A group on it runs its tasks here too, and its wait ends.
  {
    TaskGroup group(pool, 4);
    for (int i = 0; i < 3; ++i) {
      group.Spawn([&] { ran_here += std::this_thread::get_id() == here; });
    }
    group.Wait();
  }
  if (ran_here != 6) std::_Exit(13);
  // TrySubmit refuses what nobody could take.
  if (pool.TrySubmit([] {})) std::_Exit(14);
  std::_Exit(0);
}

[[noreturn]] void SomeThreadsStart(std::size_t stack) {
  // Room for about two thread stacks.
  if (!::prefer::testing::LimitAddressSpace(2 * stack + stack / 2))
    std::_Exit(10);
  Executor pool("tight", 8, 8);
  Gate gate;
  std::atomic<int> done{0};
  const std::thread::id here = std::this_thread::get_id();
  std::atomic<int> ran_here{0};
  for (int i = 0; i < 6; ++i) {
    if (!pool.Submit([&] {
          ran_here += std::this_thread::get_id() == here;
          gate.Pass();
          ++done;
        })) {
      std::_Exit(11);
    }
    if (i == 0 && !gate.WaitInside(1)) std::_Exit(12);
  }
  const std::size_t started = pool.threads();
  if (started == 0 || started >= 6) std::_Exit(13);
  // The tasks beyond the threads wait in the queue, none on this thread.
  gate.Open();
  pool.WaitIdle();
  if (done != 6 || ran_here != 0) std::_Exit(14);
  std::_Exit(0);
}

TEST(ExecutorTest, AThreadThatCannotStartNeverEndsTheProcess) {
  if (::prefer::testing::kSanitizedBuild) {
    GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an "
                    "address-space limit";
  }
  const std::size_t stack = ::prefer::testing::ThreadStackBytes();
  if (stack == 0 || stack > (64u << 20)) {
    GTEST_SKIP() << "thread stacks of unknown size (RLIMIT_STACK)";
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(NoThreadCanStart(), ::testing::ExitedWithCode(0),
              "tight: cannot start a thread \\(Resource temporarily "
              "unavailable\\): its tasks run on the threads that hand them "
              "over");
  EXPECT_EXIT(SomeThreadsStart(stack), ::testing::ExitedWithCode(0),
              "tight: cannot start a thread \\(Resource temporarily "
              "unavailable\\): [0-9]+ threads take its tasks");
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
