// The sender allowlist: which addresses a list of entries admits, which
// entries are refused, and the gate's counting and once-a-minute logging
// with its bounded table of senders.
#include "udp/sender_allow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace prefer {
namespace {

using ::testing::HasSubstr;

// The allowlist entries carry no port, so a fixed one does here. A mistyped address throws instead
// of an empty optional being dereferenced.
UdpAddress Addr(const std::string& ip) {
  std::optional<UdpAddress> a = UdpAddress::FromNumeric(ip, 4000);
  if (!a) throw std::runtime_error("bad test address " + ip);
  return *a;
}

TEST(SenderAllowTest, SendersAgainstLists) {
  struct Case {
    std::vector<std::string> list;
    std::string sender;
    bool allowed;
  } cases[] = {
      // A single address.
      {{"127.0.0.1"}, "127.0.0.1", true},
      {{"127.0.0.1"}, "127.0.0.2", false},
      // IPv4 blocks: inside, on the edges, outside.
      {{"10.1.0.0/16"}, "10.1.255.255", true},
      {{"10.1.0.0/16"}, "10.1.0.0", true},
      {{"10.1.0.0/16"}, "10.2.0.1", false},
      {{"192.168.1.128/25"}, "192.168.1.127", false},
      {{"192.168.1.128/25"}, "192.168.1.200", true},
      {{"192.168.1.7/31"}, "192.168.1.6", true},  // host bits ignored
      {{"0.0.0.0/0"}, "203.0.113.9", true},
      {{"0.0.0.0/0"}, "::1", false},  // an IPv4 block holds no IPv6 sender
      // IPv6.
      {{"::1"}, "::1", true},
      {{"::1"}, "::2", false},
      {{"fd00::/8"}, "fdab::1", true},
      {{"fd00::/8"}, "fe80::1", false},
      {{"2001:db8::/33"}, "2001:db8:7fff::1", true},
      {{"2001:db8::/33"}, "2001:db8:8000::1", false},
      {{"::/0"}, "2001:db8::1", true},
      {{"::/0"}, "127.0.0.1", true},  // every IPv4 sender has a mapped form
      // IPv4-mapped senders match IPv4 entries and the other way round.
      {{"127.0.0.0/8"}, "::ffff:127.0.0.5", true},
      {{"::ffff:127.0.0.0/104"}, "127.0.0.5", true},
      {{"::ffff:127.0.0.0/104"}, "128.0.0.5", false},
      // Several entries; an empty list admits nobody.
      {{"::1", "127.0.0.2", "10.0.0.0/8"}, "127.0.0.2", true},
      {{"::1", "127.0.0.2", "10.0.0.0/8"}, "127.0.0.1", false},
      {{}, "127.0.0.1", false},
      {{}, "::1", false},
  };
  for (const Case& c : cases) {
    Result<SenderAllow> allow = SenderAllow::Parse(c.list);
    ASSERT_TRUE(allow.ok()) << allow.status().message();
    EXPECT_EQ(allow->Allows(Addr(c.sender)), c.allowed)
        << c.sender << " against " << ::testing::PrintToString(c.list);
  }
}

TEST(SenderAllowTest, EntriesThatAreRefused) {
  struct Case {
    std::string entry;
    std::string reason;
  } cases[] = {
      {"localhost", "not a numeric IPv4 or IPv6 address"},
      {"", "not a numeric IPv4 or IPv6 address"},
      {"127.0.0.1 ", "not a numeric IPv4 or IPv6 address"},
      {"10.0.0.0/33", "0 to 32"},
      {"10.0.0.0/-1", "0 to 32"},
      {"10.0.0.0/", "0 to 32"},
      {"10.0.0.0/8x", "0 to 32"},
      {"::/129", "0 to 128"},
      {"10.0.0.0/8/8", "0 to 32"},
  };
  for (const Case& c : cases) {
    // The bad entry stands beside a good one: a single refused entry must fail the whole list, not
    // be skipped.
    const Result<SenderAllow> allow =
        SenderAllow::Parse({"127.0.0.1", c.entry});
    EXPECT_FALSE(allow.ok()) << c.entry;
    const std::string& error = allow.status().message();
    // The entry is looked for in quotes, which keeps a trailing space visible and gives the empty
    // entry something to match.
    EXPECT_THAT(error, HasSubstr("\"" + c.entry + "\"")) << c.entry;
    EXPECT_THAT(error, HasSubstr(c.reason)) << c.entry;
  }
}

// The entries may come as a List of texts or as one text split at commas and white space; an empty
// one is accepted with 0 entries. The very long prefix does not fit 64 bits and must be refused by
// range, not wrapped round to a small number.
TEST(SenderAllowTest, ConfigurationValues) {
  struct Case {
    Value value;
    bool ok;
    std::size_t entries;
    std::string reason;
  } cases[] = {
      {Value(List{Value("10.0.0.0/8"), Value("::1")}), true, 2, ""},
      {Value("10.0.0.0/8, 127.0.0.1\t::1"), true, 3, ""},
      {Value(List{}), true, 0, ""},
      {Value(""), true, 0, ""},
      {Value(List{Value("10.0.0.0/99999999999999999999")}), false, 0,
       "0 to 32"},
      {Value(List{Value("10.0.0.0/8"), Value(5)}), false, 0,
       "every entry must be a text"},
      {Value(5), false, 0, "must be a list"},
  };
  for (const Case& c : cases) {
    const Result<SenderAllow> allow = SenderAllow::FromConfig(c.value);
    ASSERT_EQ(allow.ok(), c.ok) << allow.status().message();
    if (c.ok) {
      EXPECT_EQ(allow->size(), c.entries);
    } else {
      EXPECT_THAT(allow.status().message(), HasSubstr(c.reason));
    }
  }
}

class SenderGateTest : public ::testing::Test {
 protected:
  // The list must be one that parses, since the result is dereferenced at once. The log callback
  // holds this fixture, so the gate must not outlive it.
  SenderGate MakeGate(std::vector<std::string> list) {
    return SenderGate(
        *SenderAllow::Parse(list),
        [this](const std::string& line) { lines_.push_back(line); });
  }
  std::vector<std::string> lines_;
  // Admit takes the time as an argument, so the tests move forward from t0_ without sleeping.
  SenderGate::Clock::time_point t0_ = SenderGate::Clock::now();
};

TEST_F(SenderGateTest, CountsAndLogsOncePerMinutePerSender) {
  SenderGate gate = MakeGate({"127.0.0.1"});
  using std::chrono::seconds;
  EXPECT_TRUE(gate.Admit(Addr("127.0.0.1"), t0_));
  EXPECT_FALSE(gate.Admit(Addr("127.0.0.2"), t0_));
  EXPECT_FALSE(gate.Admit(Addr("127.0.0.2"), t0_ + seconds(59)));
  EXPECT_FALSE(gate.Admit(Addr("127.0.0.3"), t0_ + seconds(59)));
  EXPECT_FALSE(gate.Admit(Addr("127.0.0.2"), t0_ + seconds(60)));
  // The drops run .2, .2, .3, .2. The second, at 59 seconds, is counted but not logged; at 60
  // seconds .2 is logged again. The number in a line is the total over all senders, so .3 shows 3
  // at its first drop.
  EXPECT_EQ(gate.Dropped(), 4u);
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_THAT(lines_[0], HasSubstr("sender not in udpAllow: 127.0.0.2 (1 "));
  EXPECT_THAT(lines_[1], HasSubstr("127.0.0.3 (3 "));
  EXPECT_THAT(lines_[2], HasSubstr("127.0.0.2 (4 "));
}

TEST_F(SenderGateTest, ManySendersShareOneEntryWhileTheTableIsFull) {
  SenderGate gate = MakeGate({});
  const std::size_t n = SenderGate::kMaxLoggedSenders;
  auto sender = [](std::size_t i) {
    return Addr("10.0." + std::to_string(i / 256) + "." +
                std::to_string(i % 256));
  };
  // The empty list refuses each of them, and at one and the same moment, so no table entry grows
  // old during the loop.
  for (std::size_t i = 0; i < n + 50; ++i) gate.Admit(sender(i), t0_);
  // Every known sender once, the 50 newcomers in one line.
  EXPECT_EQ(lines_.size(), n + 1);
  EXPECT_THAT(lines_.back(), HasSubstr("other senders"));
  EXPECT_EQ(gate.Dropped(), n + 50);

  // A minute later the old entries make room for new senders again.
  lines_.clear();
  gate.Admit(sender(n + 60), t0_ + std::chrono::seconds(61));
  ASSERT_EQ(lines_.size(), 1u);
  // With a table of 1024 senders the index is 1084, that is 4 * 256 + 60. This text therefore
  // depends on kMaxLoggedSenders and must change with it.
  EXPECT_THAT(lines_[0], HasSubstr("10.0.4.60 "));
}

}  // namespace
}  // namespace prefer
