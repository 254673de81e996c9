// Times as text: the UTC form to the second, and calendar fields in UTC.
#include "platform/time_text.h"

#include <gtest/gtest.h>

namespace prefer {
namespace {

TEST(TimeTextTest, UtcToTheSecond) {
  EXPECT_EQ(UtcSecondsText(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(UtcSecondsText(1714571107), "2024-05-01T13:45:07Z");
  EXPECT_EQ(UtcSecondsText(951782400), "2000-02-29T00:00:00Z");
  const std::tm tm = CalendarTime(1714571107, TimeZone::kUtc);
  EXPECT_EQ(tm.tm_year + 1900, 2024);
  EXPECT_EQ(tm.tm_mon + 1, 5);
  EXPECT_EQ(tm.tm_mday, 1);
  EXPECT_EQ(tm.tm_hour, 13);
}

}  // namespace
}  // namespace prefer
