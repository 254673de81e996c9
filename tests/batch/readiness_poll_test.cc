// The operators' setting of the pause between readiness checks.
#include <gtest/gtest.h>

#include "batch/bidding_batch.h"

namespace prefer {
namespace {

TEST(ReadinessPollIntervalTest, TenSecondsUnlessTheSettingIsAWholeNumber) {
  EXPECT_EQ(ReadinessPollInterval(nullptr), std::chrono::milliseconds(10000));
  EXPECT_EQ(ReadinessPollInterval("250"), std::chrono::milliseconds(250));
  EXPECT_EQ(ReadinessPollInterval("0"), std::chrono::milliseconds(0));
  for (const char* bad : {"", "abc", "-5", "12x"}) {
    EXPECT_EQ(ReadinessPollInterval(bad), std::chrono::milliseconds(10000))
        << bad;
  }
}

}  // namespace
}  // namespace prefer
