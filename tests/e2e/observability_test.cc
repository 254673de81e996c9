// The operator's view of a running node: /metrics scraped with a real HTTP
// client and read with the Prometheus client's own parser, before and after a
// batch whose outcome is known record by record; /healthz and /readyz with
// the stores up and with one that does not answer; /status while the node
// waits for the downstream stage; the stalled-downstream warning; no listener
// without "metrics.addr"; a start-up refused for an address that cannot be
// bound.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_node.h"
#include "metrics_parse.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
using Samples = std::map<std::string, double>;

// Inodes of the TCP sockets listening on this machine's loopback and
// wildcard addresses, from the kernel's table.
std::set<std::string> ListeningInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout,
          inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >>
          timeout >> inode;
      if (state == "0A") out.insert(inode);
    }
  }
  return out;
}

// How many listening TCP sockets process `pid` holds.
int ListeningSocketsOf(pid_t pid) {
  const std::set<std::string> listening = ListeningInodes();
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e, ec).string();
    if (target.rfind("socket:[", 0) != 0) continue;
    n += listening.count(target.substr(8, target.size() - 9)) > 0;
  }
  return n;
}

class ObservabilityTest : public E2eNodeTest {
 protected:
  ObservabilityTest() : http_port_(FreeTcpPort()) {}

  // config.yaml with the HTTP endpoint and `extra` keys, the e2e rule file.
  void ConfigureHttp(const std::string& extra = "") {
    dir_.Write("rule.yaml", kE2eRules);
    WriteConfig(ConfigText(next_.port(),
                           "scoringPoolSize: 1\npreferPoolSize: 1\n"
                           "metrics:\n  addr: \"127.0.0.1:" +
                               std::to_string(http_port_) + "\"\n" + extra));
  }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    return client.Get(path);
  }

  Samples Scrape() {
    httplib::Result res = Get("/metrics");
    EXPECT_TRUE(res) << "no answer from /metrics";
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8");
    std::string error;
    auto samples = ParseExposition(res->body, &error);
    EXPECT_TRUE(samples) << error << "\n" << res->body;
    return samples ? *samples : Samples{};
  }

  nlohmann::json Status() {
    httplib::Result res = Get("/status");
    EXPECT_TRUE(res && res->status == 200);
    return res ? nlohmann::json::parse(res->body) : nlohmann::json();
  }

  std::uint16_t http_port_;
};

// The batch: one record of each outcome, handled one after another.
struct Range {
  std::string alone = Id("e1", 1);   // scored 150, marked
  std::string no_ext = Id("e1", 2);  // no extraction result
  std::string aging = Id("e1", 3);   // dataging 1
  std::string no_rid = Id("e1", 4);  // repeat 1 without repeat_id
  std::string minus = Id("e1", 5);   // scored -1: no preference step
  std::string head = Id("e1", 6);    // its duplicate wins: one change
  std::string dup = Id("e1", 7);     // finds itself preferred: no change
};

TEST_F(ObservabilityTest, CountersMoveByExactlyWhatTheBatchDid) {
  ConfigureHttp();
  auto node = StartRunning();
  const Range r;
  store_.Insert("bidding",
                {Doc(r.alone).Json(), Doc(r.no_ext).Json(), Doc(r.aging).Json(),
                 Doc(r.no_rid).Json(), Doc(r.minus).Json(), Doc(r.head).Json(),
                 Doc(r.dup).Json()});
  store_.Insert(k19, {Doc(r.alone).Text("title", "best").Json(),
                      Doc(r.aging).I32("dataging", 1).Json(),
                      Doc(r.no_rid).I32("repeat", 1).Json(),
                      Doc(r.minus).Text("title", "minus").Json(),
                      Doc(r.head).Text("title", "x").Json(),
                      Doc(r.dup)
                          .I32("repeat", 1)
                          .Text("repeat_id", r.head)
                          .Text("title", "best")
                          .Json()});

  const Samples before = Scrape();
  ASSERT_FALSE(before.empty());
  Announce(r.alone, r.dup);
  // Acknowledged by the next node (one act-0 frame), so no copy follows.
  ASSERT_TRUE(NextPayload(next_)) << LogText();
  store_.MarkReady(r.dup);
  ASSERT_TRUE(WaitUntil([&] { return Status()["state"] == "idle"; }, 10s));
  const Samples after = Scrape();

  const std::map<std::string, double> expected = {
      {R"(prefer_node_frames_received_total{act="4"})", 1},
      {R"(prefer_node_frames_received_total{act="0"})", 1},
      {"prefer_node_acks_sent_total{}", 1},
      {"prefer_node_error_replies_sent_total{}", 0},
      {"prefer_node_next_node_frames_total{}", 1},
      {"prefer_node_batches_started_total{}", 1},
      {"prefer_node_batches_finished_total{}", 1},
      {R"(prefer_node_batches_abandoned_total{reason="store"})", 0},
      {"prefer_node_records_read_total{}", 7},
      {"prefer_node_records_scored_total{}", 4},
      {R"(prefer_node_records_skipped_total{reason="no_extraction"})", 1},
      {R"(prefer_node_records_skipped_total{reason="dataging"})", 1},
      {R"(prefer_node_records_skipped_total{reason="repeat_without_id"})", 1},
      {"prefer_node_records_failed_total{}", 0},
      {"prefer_node_record_score_count{}", 4},
      {"prefer_node_record_score_sum{}", 150 + -1 + 100 + 150},
      {"prefer_node_preferred_changes_total{}", 2},
      {"prefer_node_demotions_total{}", 6},
      {"prefer_node_readiness_wait_seconds_count{}", 1},
      {"prefer_node_batch_duration_seconds_count{}", 1},
      {"prefer_node_journal_write_failures_total{}", 0},
      {R"(prefer_node_store_operations_total{op="update_by_id",outcome="error"})",
       0},
  };
  for (const auto& [name, delta] : expected) {
    ASSERT_TRUE(after.count(name)) << name;
    EXPECT_EQ(after.at(name) - (before.count(name) ? before.at(name) : 0),
              delta)
        << name;
  }
  EXPECT_GT(
      after.at(R"(prefer_node_store_operations_total{op="find",outcome="ok"})"),
      before.at(
          R"(prefer_node_store_operations_total{op="find",outcome="ok"})"));
  EXPECT_GT(after.at("prefer_node_process_resident_memory_bytes{}"), 0);
  EXPECT_GT(after.at("prefer_node_process_threads{}"), 1);
  EXPECT_GT(after.at("prefer_node_process_cpu_seconds_total{}"), 0);
  // The end of the range's processing, between the two scrapes.
  EXPECT_EQ(before.at("prefer_node_last_range_end_time_seconds{}"), 0);
  const double ended = after.at("prefer_node_last_range_end_time_seconds{}");
  EXPECT_GE(ended, static_cast<double>(UnixNow() - 60));
  EXPECT_LE(ended, static_cast<double>(UnixNow() + 1));

  // The last range with its counts, and one summary line.
  const nlohmann::json status = Status();
  EXPECT_EQ(status["last"]["gtid"], r.alone);
  EXPECT_EQ(status["last"]["lteid"], r.dup);
  EXPECT_EQ(status["last"]["outcome"], "announced");
  EXPECT_EQ(status["last"]["counts"]["read"], 7);
  EXPECT_EQ(status["last"]["counts"]["scored"], 4);
  EXPECT_EQ(status["last"]["counts"]["skipped"]["dataging"], 1);
  EXPECT_EQ(status["last"]["counts"]["preferred_changes"], 2);
  EXPECT_EQ(status["config"]["main"]["path"],
            (dir_.path() / "config.yaml").string());
  EXPECT_EQ(CountLines("batch summary " + r.alone + "-" + r.dup +
                       " announced read=7 scored=4 skipped_no_extraction=1 "
                       "skipped_dataging=1 skipped_repeat_without_id=1 "
                       "failed=0 preferred_changes=2 duration="),
            1u)
      << LogText();
}

TEST_F(ObservabilityTest, StatusShowsTheWaitAndTheStallIsReported) {
  ConfigureHttp("downstreamWaitWarn: 1\n");
  auto node = StartRunning();
  const std::string id = Id("e2", 1);
  store_.Insert("bidding", {Doc(id).Json()});
  store_.Insert(k19, {Doc(id).Text("title", "good").Json()});
  Announce(id, id);
  // Not acknowledged: the notification stays undelivered.
  ASSERT_TRUE(NextPayload(next_, std::chrono::seconds(30), false));

  nlohmann::json status;
  ASSERT_TRUE(WaitUntil(
      [&] {
        status = Status();
        return status["state"] == "waiting_downstream";
      },
      10s))
      << status.dump();
  EXPECT_EQ(status["current"]["gtid"], id);
  EXPECT_EQ(status["current"]["lteid"], id);
  const std::string warning = "downstream stage stalled: range " + id + "-" +
                              id + " not recorded as indexed after ";
  ASSERT_TRUE(WaitForLog(warning, 10s)) << LogText();
  EXPECT_EQ(Scrape().at("prefer_node_downstream_stalled{}"), 1);
  EXPECT_EQ(Scrape().at("prefer_node_readiness_waiting{}"), 1);
  // The journal holds the range as announced, and the notification the next
  // node has not answered.
  const nlohmann::json journal = Status()["journal"];
  EXPECT_EQ(journal["ranges_announced"], 1) << journal.dump();
  EXPECT_EQ(journal["ranges_queued"], 0) << journal.dump();
  EXPECT_EQ(journal["notifications_undelivered"], 1) << journal.dump();
  const Samples waiting = Scrape();
  EXPECT_EQ(waiting.at("prefer_node_journal_ranges_announced{}"), 1);
  EXPECT_EQ(waiting.at("prefer_node_journal_ranges_retrying{}"), 0);
  EXPECT_EQ(waiting.at("prefer_node_journal_notifications_undelivered{}"), 1);
  EXPECT_GT(waiting.at("prefer_node_journal_oldest_undelivered_seconds{}"), 0);
  // At most one warning per second of waiting.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(CountLines(warning), 3u);

  store_.MarkReady(id);
  ASSERT_TRUE(WaitUntil([&] { return Status()["state"] == "idle"; }, 10s));
  const Samples after = Scrape();
  EXPECT_EQ(after.at("prefer_node_downstream_stalled{}"), 0);
  EXPECT_EQ(after.at("prefer_node_readiness_waiting{}"), 0);
  EXPECT_EQ(Status()["current"], nullptr);
}

TEST_F(ObservabilityTest, HealthAndReadinessFollowTheStores) {
  ConfigureHttp();
  auto node = StartRunning();
  httplib::Result health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  httplib::Result ready = Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  node->Kill();

  // The site store on a loopback port where nothing answers.
  std::string config = ConfigText(
      next_.port(),
      "metrics:\n  addr: \"127.0.0.1:" + std::to_string(http_port_) + "\"\n");
  const std::string site = "  site:\n    mongodbAddr: \"" + TestStoreAddr();
  const std::size_t at = config.find(site);
  ASSERT_NE(at, std::string::npos);
  config.replace(
      at, site.size(),
      "  site:\n    mongodbAddr: \"127.0.0.1:" + std::to_string(FreeTcpPort()));
  WriteConfig(config);
  // The log already holds the first node's start-up line: wait for the
  // endpoint of the second instead.
  auto down = Start({});
  ASSERT_TRUE(WaitUntil([&] { return static_cast<bool>(Get("/healthz")); }))
      << down->Stderr();
  const auto start = std::chrono::steady_clock::now();
  ready = Get("/readyz");
  ASSERT_TRUE(ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->body, "stores not answering: site\n");
  health = Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
}

TEST_F(ObservabilityTest, NoListenerWithoutTheKey) {
  dir_.Write("rule.yaml", kE2eRules);
  WriteConfig(ConfigText(next_.port()));
  auto node = StartRunning();
  EXPECT_EQ(ListeningSocketsOf(node->pid()), 0);
  EXPECT_EQ(LogText().find("metrics served on"), std::string::npos);
}

TEST_F(ObservabilityTest, AnAddressThatCannotBeUsedEndsStartUp) {
  // Taken by a listener of the test.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  const struct {
    std::string addr;
    std::string message;
  } cases[] = {
      {taken, "cannot listen for HTTP on metrics.addr " + taken},
      {"9464", "metrics.addr 9464 is not host:port"},
      {"127.0.0.1:99999", "metrics.addr 127.0.0.1:99999 is not host:port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    WriteConfig(
        ConfigText(next_.port(), "metrics:\n  addr: \"" + c.addr + "\"\n"));
    auto node = Start({});
    const std::optional<int> status = node->Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    EXPECT_NE(node->Stderr().find(c.message), std::string::npos)
        << node->Stderr();
  }
  ::close(fd);
}

TEST_F(ObservabilityTest, StatusCountsIdleTimeFromStartUp) {
  ConfigureHttp();
  auto node = StartRunning();
  std::this_thread::sleep_for(1500ms);
  // The first question asked: the node has been idle since it started.
  const nlohmann::json status = Status();
  EXPECT_EQ(status["state"], "idle");
  EXPECT_GE(status["state_seconds"].get<double>(), 1.4) << status.dump();
}

// A loopback TCP connection to `port` that writes `bytes` (never a whole
// request head) and then waits; -1 when it cannot connect.
int OpenQuietConnection(std::uint16_t port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (!bytes.empty()) {
    [[maybe_unused]] ssize_t n =
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  return fd;
}

// Descriptors the process `pid` holds open.
long OpenDescriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(
           "/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

TEST_F(ObservabilityTest, IdleAndSlowClientsNeitherBlockHealthNorTakeFds) {
  ConfigureHttp();
  auto node = StartRunning();
  ASSERT_TRUE(Get("/healthz"));
  const long before = OpenDescriptors(node->pid());

  // Far more quiet clients than the endpoint holds at once: half never write,
  // half stop in the middle of a request head.
  constexpr int kQuiet = 300;
  std::vector<int> quiet;
  for (int i = 0; i < kQuiet; ++i) {
    const int fd = OpenQuietConnection(
        http_port_, i % 2 == 0 ? "" : "GET /metrics HTTP/1.1\r\nHost: x\r\n");
    if (fd >= 0) quiet.push_back(fd);
  }
  ASSERT_GT(quiet.size(), 200u);

  // Health checks are answered while every quiet client still holds its
  // connection, each within the client's own short limits.
  for (int i = 0; i < 5; ++i) {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(3);
    httplib::Result res = client.Get("/healthz");
    ASSERT_TRUE(res) << "health check " << i << " got no answer";
    EXPECT_EQ(res->status, 200);
  }
  // The node holds a bounded number of them, not one descriptor each.
  EXPECT_LT(OpenDescriptors(node->pid()), before + 64 + 16);
  for (int fd : quiet) ::close(fd);

  // A client that keeps its connection after an answer (keep-alive) is let
  // go once it stays idle: the node closes its end.
  const int keep = OpenQuietConnection(
      http_port_, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_GE(keep, 0);
  std::string answer;
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {  // at most 20 s
    pollfd p{keep, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(keep, buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(keep);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(ObservabilityTest, RefusedSendersAreCounted) {
  // Only 127.0.0.2 may send; the test's upstream sends from 127.0.0.1.
  ConfigureHttp("udpAllow: [\"127.0.0.2\"]\n");
  auto node = StartRunning();
  for (int i = 0; i < 3; ++i) {
    upstream_.SendFrame(node_port_, 4,
                        R"({"gtid":"a","lteid":"b","stype":"x"})");
  }
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Scrape().at("prefer_node_udp_senders_refused_total{}") == 3;
      },
      10s));
  EXPECT_FALSE(upstream_.Receive(200ms));
  EXPECT_EQ(Scrape().at(R"(prefer_node_frames_received_total{act="4"})"), 0);
}

}  // namespace
}  // namespace prefer::testing
