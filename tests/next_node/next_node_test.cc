// The notification built for the next node, and the identifier check that
// keeps unusable "bidding" ranges away from the batch lock.
#include <gtest/gtest.h>

#include "common/object_id.h"
#include "next_node/next_node.h"
#include "udp/frame.h"

namespace prefer {
namespace {

// Compares whole strings, so the key order gtid, key, lteid, stype and the lack of spaces are
// checked along with the values. The identifier check is tried just inside and just outside what
// it accepts.
TEST(NextNodeNotificationTest, FixedKeyOrderNoSpacesEscaped) {
  struct Case {
    std::string gtid, lteid, stype, json;
  } cases[] = {
      {"6645a1b2c3d4e5f601234567", "6645a1b2c3d4e5f6012345ff", "bidding_es",
       R"({"gtid":"6645a1b2c3d4e5f601234567","key":"6645a1b2c3d4e5f601234567-6645a1b2c3d4e5f6012345ff-bidding_es","lteid":"6645a1b2c3d4e5f6012345ff","stype":"bidding_es"})"},
      {"", "", "", R"({"gtid":"","key":"--","lteid":"","stype":""})"},
      {"a", "b", "<&>",
       R"({"gtid":"a","key":"a-b-\u003c\u0026\u003e","lteid":"b","stype":"\u003c\u0026\u003e"})"},
      {"a", "b", "q\"\\\n",
       R"({"gtid":"a","key":"a-b-q\"\\\n","lteid":"b","stype":"q\"\\\n"})"},
      {"a", "b", "中文",
       R"({"gtid":"a","key":"a-b-中文","lteid":"b","stype":"中文"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NextNodeNotification(c.gtid, c.lteid, c.stype), c.json)
        << c.stype;
  }
}

TEST(IsRecordIdTextTest, TwentyFourHexDigits) {
  EXPECT_TRUE(IsRecordIdText("6645a1b2c3d4e5f601234567"));
  EXPECT_TRUE(IsRecordIdText("6645A1B2C3D4E5F601234567"));
  EXPECT_FALSE(IsRecordIdText(""));
  // One digit too few, then one too many: 23 and 25.
  EXPECT_FALSE(IsRecordIdText("6645a1b2c3d4e5f60123456"));
  EXPECT_FALSE(IsRecordIdText("6645a1b2c3d4e5f6012345678"));
  // Both have 24 characters, so only the character check can reject them.
  EXPECT_FALSE(IsRecordIdText("6645a1b2c3d4e5f60123456g"));
  EXPECT_FALSE(IsRecordIdText(" 645a1b2c3d4e5f601234567"));
}

}  // namespace
}  // namespace prefer
