// The endpoint over loopback: frames received and handed to the handler,
// frames sent from the bound socket, the bounded retry, and bind failures.
#include "udp/udp_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "udp/frame.h"
#include "udp_peer.h"

namespace prefer {
namespace {

using namespace std::chrono_literals;
using testing::MakeFrame;
using testing::UdpPeer;

// A copy of one handler call; ra is stored by value because the handler gets it by reference.
struct Received {
  std::uint8_t act;
  std::string data;
  UdpAddress ra;
};

// The handler files each frame in frames_ under mu_ and wakes Next, which a test calls to take the
// frames in the order they were handled.
class UdpClientTest : public ::testing::Test {
 protected:
  void StartListening(UdpTaskRunner runner = nullptr) {
    // Port 0 lets the system choose a free port, so tests do not collide; the chosen one is read
    // back below.
    client_.Local = "127.0.0.1:0";
    const Status listen = client_.Listen(
        [this](std::uint8_t act, std::string data, const UdpAddress& ra) {
          std::lock_guard<std::mutex> hold(mu_);
          frames_.push_back({act, std::move(data), ra});
          cv_.notify_all();
        },
        std::move(runner));
    ASSERT_TRUE(listen.ok()) << listen.message();
    port_ = client_.BoundAddress().port();
    ASSERT_NE(port_, 0);
  }

  std::optional<Received> Next() {
    std::unique_lock<std::mutex> hold(mu_);
    // The limit makes a lost frame fail the test, not hang it. The predicate covers a frame that
    // came before the wait began.
    if (!cv_.wait_for(hold, 5s, [this] { return !frames_.empty(); }))
      return std::nullopt;
    Received r = std::move(frames_.front());
    frames_.pop_front();
    return r;
  }

  // Short pauses; every send attempt is reported to `on_attempt_` when a
  // test sets it.
  static UdpClientOptions FastOptions(
      std::function<void(int, int)>* on_attempt) {
    UdpClientOptions o;
    o.read_failure_pause = 1ms;
    o.send_retry_pause = 1ms;
    // The hook holds a pointer to the test's function, not a copy, so a test can set it after
    // client_ is built. Calling an empty std::function throws, hence the check.
    o.on_send_attempt = [on_attempt](int n, int err) {
      if (*on_attempt) (*on_attempt)(n, err);
    };
    return o;
  }

  // Declared before client_, whose hook points to it: members are destroyed in reverse order, so
  // it outlives the client.
  std::function<void(int, int)> on_attempt_;
  UdpClient client_{FastOptions(&on_attempt_)};
  std::uint16_t port_ = 0;
  UdpPeer peer_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> frames_;
};

// The length is given apart from the data, so a test can send a header that disagrees with what
// follows.
std::string Header(std::uint8_t act, std::int32_t length) {
  std::string h(1, static_cast<char>(act));
  for (std::uint8_t b : Int2Byte(length)) h.push_back(static_cast<char>(b));
  return h;
}

// The payload size comes from the length field, held to 1019 bytes: 5000 with "abc" gives 3 bytes
// and 1016 zeros. The 1500-byte datagram loses its last 476 bytes and again leaves 1019.
TEST_F(UdpClientTest, DatagramsReachTheHandlerByTheirLengthField) {
  StartListening();
  struct Case {
    const char* name;
    std::string datagram;
    std::uint8_t act;
    std::string payload;
  } cases[] = {
      {"only the byte 4", std::string(1, '\x04'), 4, ""},
      {"length 100 with 20 bytes", Header(0, 100) + std::string(20, 'p'), 0,
       std::string(20, 'p') + std::string(80, '\0')},
      {"length 5000", Header(4, 5000) + "abc", 4,
       "abc" + std::string(1016, '\0')},
      {"negative length", Header(4, -7) + "abc", 4, ""},
      {"longer than a frame is cut", Header(4, 1500) + std::string(1495, 'L'),
       4, std::string(1019, 'L')},
      {"a full frame", MakeFrame(4, "{\"a\":1}"), 4, "{\"a\":1}"},
      {"unknown act code passes through", MakeFrame(200, "x"), 200, "x"},
  };
  for (const Case& c : cases) {
    peer_.SendRaw(port_, c.datagram);
    // Waiting here before the next send ties the received frame to its case.
    std::optional<Received> r = Next();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->act, c.act) << c.name;
    EXPECT_EQ(r->data, c.payload) << c.name;
    EXPECT_EQ(r->ra.port(), peer_.port()) << c.name;
    EXPECT_EQ(r->ra.ToString(), "127.0.0.1:" + std::to_string(peer_.port()))
        << c.name;
  }
}

TEST_F(UdpClientTest, EmptyDatagramPausesTheLoopAndItGoesOn) {
  StartListening();
  peer_.SendRaw(port_, "");
  peer_.SendFrame(port_, 4, "after");
  std::optional<Received> r = Next();
  ASSERT_TRUE(r);
  // This is the first frame to reach the handler: the empty datagram before it produced no call
  // and did not end the loop.
  EXPECT_EQ(r->data, "after");
}

TEST_F(UdpClientTest, HandlersRunThroughTheRunner) {
  std::atomic<int> runs{0};
  StartListening([&runs](std::function<void()> task) {
    // Counted before the task runs, because the task wakes Next and the test reads the count soon
    // after.
    ++runs;
    task();
  });
  peer_.SendFrame(port_, 4, "one");
  peer_.SendFrame(port_, 0, "two");
  ASSERT_TRUE(Next());
  ASSERT_TRUE(Next());
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(UdpClientTest, SentFramesAreFullSizeAndLeaveFromTheBoundPort) {
  StartListening();
  const UdpAddress to = *UdpAddress::FromNumeric("127.0.0.1", peer_.port());
  std::string two_thousand(2000, '\0');
  for (std::size_t i = 0; i < two_thousand.size(); ++i) {
    two_thousand[i] = static_cast<char>('0' + i % 10);
  }
  struct Case {
    const char* name;
    std::string data;
    std::uint8_t act;
    std::string expected;
  } cases[] = {
      {"2000 bytes", two_thousand, 4,
       Header(4, 2000) + two_thousand.substr(0, 1019)},
      {"empty", "", 0, std::string(1024, '\0')},
      {"short", "a-b-x", 0, Header(0, 5) + "a-b-x" + std::string(1014, '\0')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_.WriteUdp(c.data, c.act, to), "") << c.name;
    std::optional<testing::Datagram> d = peer_.Receive();
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(d->bytes.size(), 1024u) << c.name;
    EXPECT_EQ(d->bytes, c.expected) << c.name;
    // The source port is the listening one, so a receiver can answer to the port the frame came
    // from.
    EXPECT_EQ(d->from_port, port_) << c.name;
  }
}

TEST_F(UdpClientTest, ConcurrentSendsNeverMix) {
  StartListening();
  const UdpAddress to = *UdpAddress::FromNumeric("127.0.0.1", peer_.port());
  constexpr int kThreads = 8, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Length and letter both depend on the thread: thread 3 sends 103 times 'd'. A mixed frame
        // would show a letter that does not fit its length.
        client_.WriteUdp(std::string(100 + t, static_cast<char>('a' + t)), 4,
                         to);
      }
    });
  }
  // Reading starts after the last send, so the peer's receive buffer has to hold up to 400 frames
  // of 1024 bytes; a lost one fails the loop below.
  for (auto& s : senders) s.join();
  int per_thread[kThreads] = {};
  for (int n = 0; n < kThreads * kEach; ++n) {
    std::optional<testing::Datagram> d = peer_.Receive();
    ASSERT_TRUE(d) << n;
    ASSERT_EQ(d->bytes.size(), 1024u);
    // The first payload byte, after the 5 header bytes, tells which thread sent the frame.
    const int t = d->bytes[5] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(Byte2Int(d->bytes.substr(1, 4)), 100 + t);
    EXPECT_EQ(d->bytes.substr(5, 100 + t),
              std::string(100 + t, static_cast<char>('a' + t)));
    // The payload ends at 5 + 100 + t, and what is left of the 1024 bytes must be fill.
    EXPECT_EQ(d->bytes.substr(105 + t), std::string(1024 - 105 - t, '\0'));
    ++per_thread[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kEach);
}

TEST_F(UdpClientTest, SendThatSucceedsIsOneAttempt) {
  StartListening();
  std::atomic<int> attempts{0};
  on_attempt_ = [&](int, int err) {
    ++attempts;
    EXPECT_EQ(err, 0);
  };
  client_.WriteUdp("x", 0, *UdpAddress::FromNumeric("127.0.0.1", peer_.port()));
  EXPECT_EQ(attempts.load(), 1);
}

TEST_F(UdpClientTest, UnreachableDestinationIsTriedFiveTimesThenDropped) {
  StartListening();
  std::vector<std::pair<int, int>> attempts;
  on_attempt_ = [&](int n, int err) { attempts.emplace_back(n, err); };
  // The IPv4 socket cannot reach an IPv6 destination.
  const UdpAddress v6 = *UdpAddress::FromNumeric("::1", peer_.port());
  EXPECT_FALSE(v6.is_ipv4());
  // The result is empty even though the frame is dropped; the test sees the failures through the
  // hook.
  EXPECT_EQ(client_.WriteUdp("lost", 4, v6), "");
  ASSERT_EQ(attempts.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(attempts[i].first, i + 1);
    EXPECT_NE(attempts[i].second, 0);
  }
  EXPECT_FALSE(peer_.Receive(100ms));
}

// Listen is not called here, so there is no bound socket. The send still takes five attempts and
// gives the same empty result as an unreachable destination.
TEST(UdpClientUnboundTest, SendWithoutSocketFailsEveryAttempt) {
  int attempts = 0;
  UdpClientOptions options;
  options.send_retry_pause = 1ms;
  options.on_send_attempt = [&](int, int err) {
    ++attempts;
    EXPECT_NE(err, 0);
  };
  UdpClient client(options);
  EXPECT_EQ(client.WriteUdp("x", 4, *UdpAddress::FromNumeric("127.0.0.1", 9)),
            "");
  EXPECT_EQ(attempts, 5);
}

TEST(UdpClientListenTest, BadLocalAddressesAreReported) {
  // Keeps its port bound for the whole test, which makes the address in the last row busy.
  UdpPeer taken;
  const std::string busy = "127.0.0.1:" + std::to_string(taken.port());
  struct Case {
    std::string local;
    std::string fragment;
  } cases[] = {
      {"12345", "missing port"},           {"127.0.0.1:", "missing port"},
      {"127.0.0.1:99999", "invalid port"}, {"[::1]:5000", "cannot be resolved"},
      {busy, "cannot be bound"},
  };
  for (const Case& c : cases) {
    UdpClient client;
    client.Local = c.local;
    const Status listen =
        client.Listen([](std::uint8_t, std::string, const UdpAddress&) {});
    EXPECT_FALSE(listen.ok()) << c.local;
    const std::string& err = listen.message();
    EXPECT_NE(err.find(c.fragment), std::string::npos)
        << c.local << ": " << err;
    // The message must also contain the address as it was configured, whatever the reason for the
    // failure.
    EXPECT_NE(err.find(c.local), std::string::npos) << c.local << ": " << err;
    EXPECT_FALSE(client.Connect.valid()) << c.local;
  }
}

TEST(UdpClientListenTest, EmptyHostListensOnAllAddresses) {
  UdpClient client;
  client.Local = ":0";
  ASSERT_TRUE(
      client.Listen([](std::uint8_t, std::string, const UdpAddress&) {}).ok());
  // The system chose the port, so just the part before it is compared.
  EXPECT_EQ(client.BoundAddress().ToString().rfind("0.0.0.0:", 0), 0u);
}

// Names are not looked up, so "localhost" gives no address, and a trailing space is not trimmed.
// IPv6 is printed in brackets, which sets its colons apart from the one before the port.
TEST(UdpAddressTest, NumericOnly) {
  EXPECT_EQ(UdpAddress::FromNumeric("127.0.0.1", 80)->ToString(),
            "127.0.0.1:80");
  EXPECT_EQ(UdpAddress::FromNumeric("::1", 80)->ToString(), "[::1]:80");
  EXPECT_FALSE(UdpAddress::FromNumeric("localhost", 80));
  EXPECT_FALSE(UdpAddress::FromNumeric("", 80));
  EXPECT_FALSE(UdpAddress::FromNumeric("127.0.0.1 ", 80));
  EXPECT_EQ(UdpAddress().ToString(), "<none>");
}

}  // namespace
}  // namespace prefer
