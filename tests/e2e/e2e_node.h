// Fixture of the end-to-end tests: the real node binary in a temporary
// folder with its own rule.yaml, the test store under a database of the test,
// the test playing the upstream node (announces ranges, takes the
// acknowledgements) and the next node (takes the node's notifications), and
// the node's log read back line by line. Header only; used from the test's
// thread.
#ifndef PREFER_TESTS_E2E_E2E_NODE_H_
#define PREFER_TESTS_E2E_E2E_NODE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/e2e_store.h"
#include "node_fixture.h"
#include "test_rules.h"

namespace prefer::testing {

// The shared rule text (test_rules.h), under the name these suites use.
inline constexpr const char* kE2eRules = kTestRules;

inline constexpr const char* k19 = "result_20220219";
inline constexpr const char* k18 = "result_20220218";

inline std::int64_t UnixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

class E2eNodeTest : public NodeFixture {
 protected:
  E2eNodeTest() : store_(db_) {}

  // rule.yaml in the node's working folder (written once) and a config.yaml
  // with these pool sizes whose next node is `next_port`.
  // `extra`: further YAML lines of the main configuration.
  void Configure(int scoring_pool, int prefer_pool, std::uint16_t next_port,
                 const std::string& extra = "") {
    if (!std::filesystem::exists(dir_.path() / "rule.yaml")) {
      dir_.Write("rule.yaml", kE2eRules);
    }
    WriteConfig(ConfigText(
        next_port, "scoringPoolSize: " + std::to_string(scoring_pool) +
                       "\npreferPoolSize: " + std::to_string(prefer_pool) +
                       "\n" + extra));
  }

  static std::string Notification(const std::string& gtid,
                                  const std::string& lteid) {
    return R"({"gtid":")" + gtid + R"(","lteid":")" + lteid +
           R"(","stype":"bidding"})";
  }
  // What the node sends the next node after the range (kind "next").
  static std::string NextNotification(const std::string& gtid,
                                      const std::string& lteid,
                                      const std::string& stype = "next") {
    return R"({"gtid":")" + gtid + R"(","key":")" + gtid + "-" + lteid + "-" +
           stype + R"(","lteid":")" + lteid + R"(","stype":")" + stype +
           R"("})";
  }

  // Announces a "bidding" range as the upstream node and checks that it is
  // acknowledged within a second or two with gtid-lteid-bidding.
  void Announce(const std::string& gtid, const std::string& lteid) {
    upstream_.SendFrame(node_port_, 4, Notification(gtid, lteid));
    std::optional<Datagram> ack = upstream_.Receive(std::chrono::seconds(2));
    ASSERT_TRUE(ack) << "no acknowledgement of " << gtid << ".." << lteid;
    EXPECT_EQ(ack->bytes[0], '\0');
    EXPECT_EQ(FramePayload(ack->bytes), gtid + "-" + lteid + "-bidding");
  }

  // The next notification that reaches `peer`: an act-4 1024-byte frame
  // whose payload is returned; nullopt when none came in time. Unless
  // `acknowledge` is false, `peer` acknowledges it as a next node does (act
  // 0, gtid-lteid-stype), so the node sends it no further copies.
  std::optional<std::string> NextPayload(
      UdpPeer& peer,
      std::chrono::milliseconds wait = std::chrono::seconds(30),
      bool acknowledge = true) {
    std::optional<Datagram> d = peer.Receive(wait);
    if (!d) return std::nullopt;
    EXPECT_EQ(d->bytes.size(), 1024u);
    EXPECT_EQ(d->bytes[0], '\x04');
    const std::string payload = FramePayload(d->bytes);
    // Everything after the payload is zero.
    EXPECT_EQ(d->bytes.find_first_not_of('\0', 5 + payload.size()),
              std::string::npos);
    if (acknowledge) peer.SendFrame(node_port_, 0, NextNodeAckKey(payload));
    return payload;
  }

  // The log's lines without their time prefix ("2024/05/01 13:45:07 ").
  std::vector<std::string> LogLines() const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line)) {
      out.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    return out;
  }
  // Index of every log line that starts with `head`.
  std::vector<std::size_t> LinesStartingWith(std::string_view head) const {
    std::vector<std::size_t> out;
    const std::vector<std::string> lines = LogLines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(head, 0) == 0) out.push_back(i);
    }
    return out;
  }
  bool HasLine(std::string_view line) const {
    for (const std::string& l : LogLines()) {
      if (l == line) return true;
    }
    return false;
  }
  std::size_t CountLines(std::string_view head) const {
    return LinesStartingWith(head).size();
  }
  std::size_t CountExactLines(std::string_view line) const {
    std::size_t n = 0;
    for (const std::string& l : LogLines()) n += l == line;
    return n;
  }

  E2eStore store_;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_E2E_E2E_NODE_H_
