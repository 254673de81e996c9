/*
 * Checks that RunGuarded lets no exception out: it returns true when the callable finishes and
 * false when it throws, logging the message first and then stack lines that end in a comma and a
 * line number. Each test opens a LogCapture before the guarded call and reads the log through
 * Bodies. FailDeepInside throws from several calls down, which lets a test tell the guard's stack
 * from the thrower's.
 */
#include "platform/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "log_capture.h"
#include "platform/executor.h"

namespace prefer {
namespace {

using ::prefer::testing::LogBody;
using ::prefer::testing::LogCapture;

// Must stay exactly three lines above the throw. If the two drift apart, the check that no frame
// names this line would pass without checking anything.
constexpr int kThrowLine = __LINE__ + 3;

[[gnu::noinline]] void FailDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("store exploded");
  FailDeepInside(depth - 1);
}

// The failure line comes first; the frame lines follow from background
// tasks, so the test waits for those before it looks.
std::vector<std::string> Bodies(const LogCapture& capture) {
  BackgroundExecutor().WaitIdle();
  std::vector<std::string> bodies;
  for (const std::string& line : capture.lines())
    bodies.push_back(LogBody(line));
  return bodies;
}

TEST(GuardTest, NothingRaisedMeansNothingLogged) {
  LogCapture capture;
  int runs = 0;
  EXPECT_TRUE(RunGuarded([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(Bodies(capture).empty());
}

TEST(GuardTest, StopsTheFailureAndLogsItsMessageAndTheStackAtTheGuard) {
  LogCapture capture;
  bool after = false;
  bool ok = RunGuarded([&] {
    FailDeepInside(3);
    after = true;
  });
  EXPECT_FALSE(ok);
  EXPECT_FALSE(after);
  std::vector<std::string> bodies = Bodies(capture);
  ASSERT_GE(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], "store exploded");

  // Splits at the last comma and wants text before it and only digits after it: "a.cc,12" passes,
  // "a.cc," and ",12" do not.
  auto is_frame_line = [](const std::string& b) {
    std::size_t comma = b.rfind(',');
    return comma != std::string::npos && comma > 0 && comma + 1 < b.size() &&
           b.find_first_not_of("0123456789", comma + 1) == std::string::npos;
  };
  bool saw_this_test = false;
  // Starts at 1 because entry 0 is the message, which is not a frame line.
  for (std::size_t i = 1; i < bodies.size(); ++i) {
    EXPECT_TRUE(is_frame_line(bodies[i])) << bodies[i];
    if (bodies[i].find("guard_test.cc,") != std::string::npos)
      saw_this_test = true;
    // The stack is the guard's, not the thrower's: the frames that had
    // already unwound are not there.
    EXPECT_EQ(bodies[i].find("guard_test.cc," + std::to_string(kThrowLine)),
              std::string::npos);
  }
  EXPECT_TRUE(saw_this_test) << "the test's own frame is on the guard's stack";
}

TEST(GuardTest, FrameLinesNameTheLineOfTheGuardedCall) {
  LogCapture capture;
  // The guarded call has to stay on the very next line, with its lambda on that same line.
  const int guard_line = __LINE__ + 1;
  RunGuarded([] { throw std::logic_error("x"); });
  std::vector<std::string> bodies = Bodies(capture);
  const std::string want = "guard_test.cc," + std::to_string(guard_line);
  bool found = false;
  for (const std::string& b : bodies) {
    // Compares the end of the line, since a plain search for "guard_test.cc,78" would also accept
    // "guard_test.cc,780".
    if (b.size() >= want.size() &&
        b.compare(b.size() - want.size(), want.size(), want) == 0) {
      found = true;
    }
  }
  EXPECT_TRUE(found) << "no frame line ends in " << want;
}

TEST(GuardTest, AnyThrownThingIsStopped) {
  LogCapture capture;
  EXPECT_FALSE(RunGuarded([] { throw std::string("text thrown"); }));
  EXPECT_FALSE(RunGuarded([] { throw "literal thrown"; }));
  EXPECT_FALSE(RunGuarded([] { throw 42; }));
  std::vector<std::string> bodies = Bodies(capture);
  std::vector<std::string> messages;
  for (const std::string& b : bodies) {
    // The three messages hold no comma and frame lines do, so this drops the frames and keeps the
    // messages in order.
    if (b.find(',') == std::string::npos) messages.push_back(b);
  }
  EXPECT_THAT(messages, ::testing::ElementsAre("text thrown", "literal thrown",
                                               "unknown exception"));
}

TEST(GuardTest, GuardsNestAndTheInnerOneStopsTheFailure) {
  LogCapture capture;
  bool inner = true;
  // The inner guard returns false instead of throwing, so the outer callable finishes normally and
  // the outer guard reports true.
  EXPECT_TRUE(
      RunGuarded([&] { inner = RunGuarded([] { FailDeepInside(0); }); }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(Bodies(capture).at(0), "store exploded");
}

}  // namespace
}  // namespace prefer
