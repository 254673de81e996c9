// The sender allowlist "udpAllow" on the real binary: senders inside and
// outside the listed addresses and blocks, answered or met with silence, the
// start-up warning when the key is absent and the refusal of a bad entry.
// The node listens on IPv4 only, so IPv6 entries are seen here as lists
// that do not name the IPv4 senders (their matching is tested in
// tests/udp/sender_allow_test.cc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_fixture.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class UdpAllowTest : public NodeFixture {};

TEST_F(UdpAllowTest, SendersInsideAreAnsweredOthersDroppedWithoutReply) {
  // upstream_ sends from 127.0.0.1, `other` from 127.0.0.2.
  UdpPeer other("127.0.0.2");
  struct Case {
    std::string allow;  // YAML value of udpAllow
    bool answers_1;     // 127.0.0.1
    bool answers_2;     // 127.0.0.2
  } cases[] = {
      {"[\"127.0.0.1\"]", true, false},             // a single address
      {"[\"127.0.0.2/32\"]", false, true},          // a block of one
      {"[\"127.0.0.0/8\"]", true, true},            // an IPv4 block
      {"[\"127.0.0.0/31\"]", true, false},          // edge of a block
      {"[\"10.0.0.0/8\", \"::1\"]", false, false},  // outside; IPv6
      {"[\"::ffff:127.0.0.2/128\"]", false, true},  // IPv4-mapped IPv6
      {"[\"::/0\"]", true, true},                   // every address
      {"[]", false, false},                         // nobody
      {"\"127.0.0.2, 127.0.0.1\"", true, true},     // one text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("udpAllow: " + c.allow);
    WriteConfig(ConfigText(next_.port(), "udpAllow: " + c.allow + "\n"));
    auto node = StartRunning();
    ASSERT_TRUE(node->running());
    const std::string payload = R"({"gtid":"a","lteid":"b","stype":"x"})";
    // A bad payload draws an error reply: answered senders get a reply
    // either way, and a dropped one is never decoded.
    struct Sender {
      UdpPeer* peer;
      bool answered;
      const char* name;
    } senders[] = {{&upstream_, c.answers_1, "127.0.0.1"},
                   {&other, c.answers_2, "127.0.0.2"}};
    for (const Sender& s : senders) {
      SCOPED_TRACE(s.name);
      s.peer->SendFrame(node_port_, 4, payload);
      // A 1-byte datagram, act 4 without payload: an error reply.
      s.peer->SendRaw(node_port_, std::string(1, '\x04'));
      std::optional<Datagram> first = s.peer->Receive(s.answered ? 5s : 1s);
      std::optional<Datagram> second = s.peer->Receive(s.answered ? 5s : 300ms);
      EXPECT_EQ(first.has_value(), s.answered);
      EXPECT_EQ(second.has_value(), s.answered);
      if (first && second) {
        // The acknowledgements go out from a pool: either order.
        std::vector<std::string> replies = {FramePayload(first->bytes),
                                            FramePayload(second->bytes)};
        EXPECT_THAT(replies, ::testing::UnorderedElementsAre(
                                 "a-b-x", ::testing::StartsWith("err:")));
      }
      // Passed on to the next node only when answered.
      std::optional<Datagram> passed = next_.Receive(s.answered ? 5s : 300ms);
      EXPECT_EQ(passed.has_value(), s.answered);
      // Acknowledged as a next node does, so no copy of it follows (the
      // next node sends from 127.0.0.1, which udpAllow may drop: then the
      // copy comes after this case has ended).
      if (passed) next_.SendFrame(node_port_, 0, "a-b-x");
      if (s.answered) {
        EXPECT_TRUE(WaitForLog("接收到udp消息 " + payload + "\n"));
      } else {
        EXPECT_TRUE(WaitForLog(
            "sender not in udpAllow: " + std::string(s.name) + " ("));
      }
    }
    const std::string log = LogText();
    EXPECT_THAT(log, Not(HasSubstr("udpAllow is not set")));
    // Two datagrams of a dropped sender within the minute: one line.
    for (const char* name : {"127.0.0.1", "127.0.0.2"}) {
      const std::string line = std::string("sender not in udpAllow: ") + name;
      const std::size_t at = log.find(line);
      if (at != std::string::npos) {
        EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name;
      }
    }
    node.reset();
    // Each case on a fresh log and journal: a notification the previous
    // node left undelivered would be sent again at this start and read here
    // as passed on.
    std::filesystem::remove_all(LogPath().parent_path());
    while (next_.Receive(100ms)) {
    }
    while (upstream_.Receive(0ms) || other.Receive(0ms)) {
    }
  }
}

TEST_F(UdpAllowTest, AbsentKeyAnswersEveryoneAndWarnsOnce) {
  WriteConfig(ConfigText(next_.port()));
  auto node = StartRunning();
  UdpPeer other("127.0.0.2");
  other.SendRaw(node_port_, std::string(1, '\x04'));
  std::optional<Datagram> reply = other.Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->bytes.size(), 1024u);  // the amplification the key stops
  const std::string log = LogText();
  const std::size_t at = log.find("udpAllow is not set");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find("udpAllow is not set", at + 1), std::string::npos);
}

TEST_F(UdpAllowTest, UnusableValueStopsTheNode) {
  struct Case {
    std::string allow;
    std::string reason;
  } cases[] = {
      {"[\"127.0.0.1\", \"localhost\"]", "\"localhost\""},
      {"[\"127.0.0.0/40\"]", "0 to 32"},
      {"[1]", "every entry must be a text"},
      {"{a: 1}", "must be a list"},
  };
  for (const Case& c : cases) {
    WriteConfig(ConfigText(next_.port(), "udpAllow: " + c.allow + "\n"));
    auto p = Start({"-m", "1"});
    const std::optional<int> status = p->Wait(20s);
    ASSERT_TRUE(status) << c.allow;
    EXPECT_NE(*status, 0) << c.allow;
    EXPECT_THAT(p->Stderr(), HasSubstr(c.reason)) << c.allow;
    EXPECT_THAT(LogText(), Not(HasSubstr("Udp服务监听"))) << c.allow;
  }
}

}  // namespace
}  // namespace prefer::testing
