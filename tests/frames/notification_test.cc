// A running node answering frames: acknowledgements, error replies, passing
// notifications on to the next node, logging replies, and following edits
// of the next node's address without a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "journal/journal.h"
#include "node_fixture.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::int32_t LengthField(const std::string& frame) {
  return static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 24) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 16) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3])) << 8) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(frame[4])));
}

class NotificationTest : public NodeFixture {
 protected:
  void SetUp() override {
    WriteConfig(ConfigText(next_.port()));
    node_ = StartRunning();
    ASSERT_TRUE(node_->running());
  }

  std::unique_ptr<Process> node_;
};

// An empty datagram is dropped without a pause: any sender could otherwise
// stall the acknowledgements for a second per datagram (ten seconds here).
TEST_F(NotificationTest, EmptyDatagramsDoNotHoldUpAcknowledgements) {
  for (int i = 0; i < 10; ++i) upstream_.SendRaw(node_port_, "");
  for (int i = 0; i < 5; ++i) {
    upstream_.SendFrame(
        node_port_, 4,
        R"({"gtid":"g)" + std::to_string(i) + R"(","lteid":"l","stype":"x"})");
  }
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  std::vector<std::string> acks;
  while (acks.size() < 5 && std::chrono::steady_clock::now() < deadline) {
    std::optional<Datagram> ack = upstream_.Receive(100ms);
    if (ack) acks.push_back(FramePayload(ack->bytes));
  }
  EXPECT_THAT(acks, ::testing::UnorderedElementsAre(
                        "g0-l-x", "g1-l-x", "g2-l-x", "g3-l-x", "g4-l-x"));
  EXPECT_TRUE(node_->running());
}

TEST_F(NotificationTest, OtherKindIsAcknowledgedAndPassedOnUnchanged) {
  const std::string payload = R"({"gtid":"a","lteid":"b","stype":"x"})";
  upstream_.SendFrame(node_port_, 4, payload);

  std::optional<Datagram> ack = upstream_.Receive();
  ASSERT_TRUE(ack);
  ASSERT_EQ(ack->bytes.size(), 1024u);
  EXPECT_EQ(ack->bytes[0], '\0');
  EXPECT_EQ(LengthField(ack->bytes), 5);
  EXPECT_EQ(ack->bytes.substr(5), "a-b-x" + std::string(1014, '\0'));
  EXPECT_EQ(ack->from_port, node_port_);

  std::optional<Datagram> passed = next_.Receive();
  ASSERT_TRUE(passed);
  ASSERT_EQ(passed->bytes.size(), 1024u);
  EXPECT_EQ(passed->bytes[0], '\x04');
  EXPECT_EQ(LengthField(passed->bytes),
            static_cast<std::int32_t>(payload.size()));
  EXPECT_EQ(FramePayload(passed->bytes), payload);
  EXPECT_EQ(passed->from_port, node_port_);

  EXPECT_TRUE(WaitForLog("接收到udp消息 " + payload + "\n"));
}

TEST_F(NotificationTest, KeysThatAreNotTextReadAsEmpty) {
  struct Case {
    std::string payload;
    std::string ack;
  } cases[] = {
      {R"({"gtid":1,"lteid":null,"stype":"k","key":"ignored"})", "--k"},
      {R"({})", "--"},
      {R"({"gtid":"g","lteid":["l"],"stype":{"a":1}})", "g--"},
  };
  for (const Case& c : cases) {
    upstream_.SendFrame(node_port_, 4, c.payload);
    std::optional<Datagram> ack = upstream_.Receive();
    ASSERT_TRUE(ack) << c.payload;
    EXPECT_EQ(FramePayload(ack->bytes), c.ack) << c.payload;
    // Not "bidding": passed on as it came.
    std::optional<Datagram> passed = next_.Receive();
    ASSERT_TRUE(passed) << c.payload;
    EXPECT_EQ(FramePayload(passed->bytes), c.payload);
    // Acknowledged as a next node does: no copy follows.
    next_.SendFrame(node_port_, 0, c.ack);
  }
}

TEST_F(NotificationTest, UndecodablePayloadsDrawAnErrorReply) {
  for (std::string payload : {"abc", "[1,2]", "\"text\"", "42", "{\"gtid\":"}) {
    upstream_.SendFrame(node_port_, 4, payload);
    std::optional<Datagram> reply = upstream_.Receive();
    ASSERT_TRUE(reply) << payload;
    EXPECT_EQ(reply->bytes.size(), 1024u);
    EXPECT_EQ(reply->bytes[0], '\0') << payload;
    EXPECT_THAT(FramePayload(reply->bytes), StartsWith("err:")) << payload;
    EXPECT_GT(FramePayload(reply->bytes).size(), 4u) << payload;
  }
  // A length field beyond the content leaves zero bytes after the JSON.
  upstream_.SendRaw(node_port_, MakeFrame(4, "{}").replace(
                                    1, 4, std::string("\0\0\0\x09", 4)));
  std::optional<Datagram> reply = upstream_.Receive();
  ASSERT_TRUE(reply);
  EXPECT_THAT(FramePayload(reply->bytes), StartsWith("err:"));
  EXPECT_FALSE(next_.Receive(300ms));
  EXPECT_THAT(LogText(), Not(HasSubstr("接收到udp消息")));
}

TEST_F(NotificationTest, NullDrawsNothingAtAll) {
  upstream_.SendFrame(node_port_, 4, "null");
  upstream_.SendFrame(node_port_, 4, " null ");
  upstream_.SendFrame(node_port_, 4,
                      R"({"gtid":"n","lteid":"m","stype":"after"})");
  // The first reply is the acknowledgement of the notification sent last.
  std::optional<Datagram> first = upstream_.Receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(FramePayload(first->bytes), "n-m-after");
  EXPECT_FALSE(upstream_.Receive(300ms));
  ASSERT_TRUE(next_.Receive());
  EXPECT_FALSE(next_.Receive(300ms));
  EXPECT_THAT(LogText(), Not(HasSubstr("接收到udp消息 null")));
}

TEST_F(NotificationTest, RepliesAreLoggedOnlyAndOtherActsIgnored) {
  upstream_.SendFrame(node_port_, 0, "a-b-x");
  upstream_.SendFrame(node_port_, 9, R"({"gtid":"a","lteid":"b","stype":"x"})");
  upstream_.SendFrame(node_port_, 0, "second");
  EXPECT_TRUE(WaitForLog("其他节点回应： a-b-x\n"));
  EXPECT_TRUE(WaitForLog("其他节点回应： second\n"));
  EXPECT_FALSE(upstream_.Receive(300ms));
  EXPECT_FALSE(next_.Receive(100ms));
  EXPECT_THAT(LogText(), Not(HasSubstr("接收到udp消息")));
}

TEST_F(NotificationTest, NextNodeAddressFollowsEditsWithoutRestart) {
  UdpPeer other_next;
  WriteConfig(ConfigText(other_next.port()));
  const std::string payload = R"({"gtid":"e","lteid":"f","stype":"moved"})";
  // The edit is seen once the watch has dropped the held file; resend until
  // the new destination gets it.
  std::optional<Datagram> got;
  ASSERT_TRUE(WaitUntil([&] {
    upstream_.SendFrame(node_port_, 4, payload);
    got = other_next.Receive(200ms);
    return got.has_value();
  }));
  EXPECT_EQ(FramePayload(got->bytes), payload);
}

// An address the node cannot send to is refused before any attempt, with one
// line per notification: nothing is recorded in the outbox for it, and no
// send is tried (an IPv6 address would cost five failing sends from the
// node's IPv4 socket).
TEST_F(NotificationTest, NextNodeAddressThatCannotBeUsedIsLoggedAndNotUsed) {
  struct Case {
    std::string addr;  // as written in config.yaml
    std::string line;  // the one log line per notification
  } cases[] = {
      {"localhost",
       "nextNode.addr is not a numeric IP address, notification not sent: "
       "localhost\n"},
      {"\"::1\"",
       "nextNode.addr is an IPv6 address, which the node's IPv4 socket "
       "cannot reach, notification not sent: ::1\n"},
  };
  for (const Case& c : cases) {
    std::string text = ConfigText(next_.port());
    text.replace(text.find("addr: 127.0.0.1"), 15, "addr: " + c.addr);
    WriteConfig(text);
    const std::string payload = R"({"gtid":"h","lteid":"i","stype":"named"})";
    ASSERT_TRUE(WaitUntil([&] {
      upstream_.SendFrame(node_port_, 4, payload);
      upstream_.Receive(200ms);
      return LogText().find(c.line) != std::string::npos;
    })) << c.addr;
  }

  // Back to a usable address: what arrives now is passed on, and recorded
  // after everything that arrived before it.
  WriteConfig(ConfigText(next_.port()));
  const std::string after = R"({"gtid":"j","lteid":"k","stype":"usable"})";
  ASSERT_TRUE(WaitUntil([&] {
    upstream_.SendFrame(node_port_, 4, after);
    upstream_.Receive(200ms);
    std::optional<Datagram> got = next_.Receive(200ms);
    return got && FramePayload(got->bytes) == after;
  }));
  node_->Kill();
  Result<std::unique_ptr<Journal>> journal =
      Journal::Open(dir_.path() / "logs" / "node.state");
  ASSERT_TRUE(journal.ok()) << journal.status().message();
  Result<std::vector<NotificationEntry>> recorded =
      (*journal)->AllNotifications();
  ASSERT_TRUE(recorded.ok()) << recorded.status().message();
  bool after_recorded = false;
  for (const NotificationEntry& n : *recorded) {
    // (Frames sent before an edit was seen went to the first address.)
    EXPECT_EQ(n.destination, "127.0.0.1:" + std::to_string(next_.port()))
        << n.payload;
    after_recorded = after_recorded || n.payload == after;
  }
  EXPECT_TRUE(after_recorded);
}

TEST_F(NotificationTest,
       BiddingWithoutUsableIdentifiersIsAcknowledgedButNotRun) {
  const std::string payload = R"({"gtid":"x","lteid":"y","stype":"bidding"})";
  upstream_.SendFrame(node_port_, 4, payload);
  std::optional<Datagram> ack = upstream_.Receive();
  ASSERT_TRUE(ack);
  EXPECT_EQ(FramePayload(ack->bytes), "x-y-bidding");
  EXPECT_TRUE(
      WaitForLog("gtid and lteid must be 24 hexadecimal digits: " + payload));
  EXPECT_FALSE(next_.Receive(300ms));
  EXPECT_THAT(LogText(), Not(HasSubstr("es索引未生完")));

  // Other kinds still pass: nothing holds them up.
  upstream_.SendFrame(node_port_, 4, R"({"gtid":"a","lteid":"b","stype":"x"})");
  ASSERT_TRUE(upstream_.Receive());
  ASSERT_TRUE(next_.Receive());
}

TEST_F(NotificationTest, AcknowledgementsKeepFlowingWhileForwardsRetry) {
  // Sends to the loopback broadcast address fail (the socket may not
  // broadcast): every forward is tried for about five seconds, which must
  // not hold up the acknowledgements.
  std::string text = ConfigText(next_.port());
  text.replace(text.find("addr: 127.0.0.1"), 15, "addr: 127.255.255.255");
  WriteConfig(text);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    upstream_.SendFrame(
        node_port_, 4,
        R"({"gtid":"g)" + n + R"(","lteid":"l","stype":"slow"})");
  }
  for (int i = 0; i < 8; ++i) {
    std::optional<Datagram> ack = upstream_.Receive(2s);
    ASSERT_TRUE(ack) << i;
    EXPECT_THAT(FramePayload(ack->bytes), ::testing::EndsWith("-l-slow"));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace prefer::testing
