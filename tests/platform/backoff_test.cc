// The doubling pause every repeated attempt of the node waits: from the first
// pause, doubled per attempt, held at the longest, without overflowing for
// any number of attempts.
#include "platform/backoff.h"

#include <gtest/gtest.h>

#include <limits>

namespace prefer {
namespace {

using std::chrono::milliseconds;

TEST(DoublingPauseTest, DoublesFromTheFirstUpToTheLongest) {
  struct Case {
    std::int64_t first_ms, attempt, longest_ms, pause_ms;
  } cases[] = {
      {1000, 1, 60000, 1000},   {1000, 2, 60000, 2000},
      {1000, 6, 60000, 32000},  {1000, 7, 60000, 60000},
      {1000, 0, 60000, 1000},   {1000, -3, 60000, 1000},
      {500, 1, 30000, 500},     {500, 7, 30000, 30000},
      {90000, 1, 60000, 60000},  // a first pause beyond the longest
      {0, 5, 60000, 0},
      {1000, std::numeric_limits<std::int64_t>::max(), 600000, 600000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DoublingPause(milliseconds(c.first_ms), c.attempt,
                            milliseconds(c.longest_ms)),
              milliseconds(c.pause_ms))
        << c.first_ms << " " << c.attempt << " " << c.longest_ms;
  }
}

}  // namespace
}  // namespace prefer
