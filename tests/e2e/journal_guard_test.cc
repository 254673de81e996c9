// The journal at its edges, with the real node, the test store and real UDP
// peers: a second node on the same state folder, a state folder that fills
// up (a small tmpfs) in the middle of a range and while idle, a damaged
// journal, a journal deleted while ranges wait, a next node that is down when
// a fresh node starts, a flood of passed-on notifications, an inverted range,
// a next node the node's socket cannot reach, and the store client's
// shared-memory files.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "journal/journal.h"
#include "metrics_parse.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A small tmpfs mounted for the test's life; mounted() is false where the
// test may not mount one (not root, or no mount namespace rights).
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& at, const char* size) : at_(at) {
    fs::create_directories(at);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills what is left with a file; true when the disk is full.
  bool Fill() const {
    std::FILE* f = std::fopen((at_ / "filler").c_str(), "wb");
    if (f == nullptr) return false;
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size() &&
           std::fflush(f) == 0) {
    }
    std::fclose(f);
    return true;
  }
  void Free() const {
    std::error_code ec;
    fs::remove(at_ / "filler", ec);
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

class JournalGuardTest : public E2eNodeTest {
 protected:
  JournalGuardTest() : http_port_(FreeTcpPort()) {}

  // One scoring worker (a range of some size takes a while), short pauses,
  // the HTTP endpoint, and `extra` keys.
  void ConfigureFor(std::uint16_t next_port, const std::string& extra = "") {
    Configure(1, 1, next_port,
              "outboxRetryPause: 1\nrangeRetryPause: 1\nmetrics:\n  addr: "
              "\"127.0.0.1:" +
                  std::to_string(http_port_) + "\"\n" + extra);
  }
  fs::path StateDir() const { return dir_.path() / "logs" / "node.state"; }

  httplib::Result Get(const std::string& path) {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    return client.Get(path);
  }
  int ReadyStatus(std::string* body = nullptr) {
    httplib::Result r = Get("/readyz");
    if (!r) return 0;
    if (body != nullptr) *body = r->body;
    return r->status;
  }
  double Metric(const std::string& sample) {
    httplib::Result r = Get("/metrics");
    if (!r) return -1;
    std::string error;
    auto samples = ParseExposition(r->body, &error);
    EXPECT_TRUE(samples) << error;
    if (!samples) return -1;
    auto it = samples->find(sample);
    return it == samples->end() ? -1 : it->second;
  }
  nlohmann::json JournalStatus() {
    httplib::Result r = Get("/status");
    if (!r || r->status != 200) return nlohmann::json();
    return nlohmann::json::parse(r->body)["journal"];
  }
  std::size_t Summaries(const GroupedRange& r) const {
    return CountLines("batch summary " + r.First());
  }

  std::uint16_t http_port_;
};

// A second node with its own port and log but the same state folder is
// refused at start-up, naming the folder and the running node; the first
// node processes each range once, and the operator's tool still reads the
// journal beside it.
TEST_F(JournalGuardTest, ASecondNodeOnTheSameStateFolderIsRefused) {
  const fs::path state = dir_.path() / "shared-state";
  ConfigureFor(next_.port(), "stateDir: " + state.string() + "\n");
  const GroupedRange a{"e1", 2}, b{"e2", 2};
  a.Seed(store_);
  b.Seed(store_);
  auto first = StartRunning();

  TempDir other;
  other.Write("rule.yaml", kE2eRules);
  std::string text = ConfigText(
      next_.port(), "stateDir: " + state.string() + "\n");
  const std::string port_line = "udpPort: \"127.0.0.1:" +
                                std::to_string(node_port_) + "\"";
  text.replace(text.find(port_line), port_line.size(),
               "udpPort: \"127.0.0.1:" + std::to_string(FreeUdpPort()) + "\"");
  text.replace(text.find(LogPath().string()), LogPath().string().size(),
               (other.path() / "node.log").string());
  other.Write("config.yaml", text);
  Process second(Process::Options{NodeBinary(), {}, other.path(), {}});
  std::optional<int> status = second.Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(second.Stderr(),
              ::testing::HasSubstr("state folder " + state.string() +
                                   " is in use by another node (pid " +
                                   std::to_string(first->pid()) + ")"));
  EXPECT_THAT(ReadFile(other.path() / "node.log"),
              ::testing::Not(::testing::HasSubstr("Udp服务监听")));

  for (const GroupedRange* r : {&a, &b}) Announce(r->First(), r->Last());
  // The tool reads the journal while the node holds the folder.
  Process ctl(Process::Options{NodeBinary().parent_path() / "prefer-ctl",
                               {"journal", "--state-dir", state.string()},
                               dir_.path(),
                               {}});
  ASSERT_EQ(ctl.Wait(20s), 0) << ctl.Stderr();
  EXPECT_THAT(ctl.Stdout(), ::testing::HasSubstr(b.First()));
  for (const GroupedRange* r : {&a, &b}) {
    std::optional<std::string> done = NextPayload(next_, 60s);
    ASSERT_TRUE(done) << LogText();
    EXPECT_EQ(*done, NextNotification(r->First(), r->Last()));
    store_.MarkReady(r->Last());
  }
  EXPECT_FALSE(NextPayload(next_, 1s));
  EXPECT_EQ(Summaries(a), 1u);
  EXPECT_EQ(Summaries(b), 1u);
}

// The state folder fills up in the middle of a range: the range is not run
// again, the node is not ready meanwhile, and once space returns the range
// is announced once and finishes.
TEST_F(JournalGuardTest, AFullStateFolderMidRangeRunsItOnceAndWaits) {
  SmallTmpfs disk(StateDir(), "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ConfigureFor(next_.port());
  const GroupedRange range{"e3", 12};
  range.Seed(store_);
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitUntil([&] { return CountLines("标讯 ") >= 1; }, 30s));
  ASSERT_TRUE(disk.Fill());
  // The range ends; its announcement cannot be recorded.
  ASSERT_TRUE(WaitForLog("journal: cannot record the announcement of range " +
                             range.First() + "-" + range.Last(),
                         60s))
      << LogText();
  std::string body;
  ASSERT_TRUE(WaitUntil([&] { return ReadyStatus(&body) == 503; }, 10s));
  EXPECT_THAT(body, ::testing::HasSubstr("journal cannot be written: " +
                                         (StateDir() / "journal.db").string()));
  EXPECT_EQ(JournalStatus()["writable"], false);
  EXPECT_GE(Metric("prefer_node_journal_write_failures_total{}"), 1);
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(NextPayload(next_, 10ms)) << "announced without its record";
  EXPECT_EQ(Summaries(range), 1u) << LogText();

  disk.Free();
  std::optional<std::string> done = NextPayload(next_, 60s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  store_.MarkReady(range.Last());
  EXPECT_TRUE(WaitForLog("journal: the announcement of range " +
                         range.First() + "-" + range.Last() +
                         " recorded after"));
  ASSERT_TRUE(WaitUntil([&] { return ReadyStatus() == 200; }, 10s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        nlohmann::json j = JournalStatus();
        return j.is_object() && j["ranges_announced"] == 0 &&
               j["ranges_processing"] == 0;
      },
      10s));
  EXPECT_FALSE(NextPayload(next_, 1s));
  EXPECT_EQ(Summaries(range), 1u);
  ExpectFaultFreeResult(store_, range);
}

// A commit that fails while the node is idle: the range is not acknowledged
// (the upstream announces it again), the node is not ready, and it is ready
// again, and acknowledges, once writes succeed.
TEST_F(JournalGuardTest, ACommitFailingAtRunTimeMakesTheNodeNotReadyUntilOnePasses) {
  SmallTmpfs disk(StateDir(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  ConfigureFor(next_.port());
  const GroupedRange range{"e4", 1};
  range.Seed(store_);
  auto node = StartRunning();
  ASSERT_EQ(ReadyStatus(), 200);
  ASSERT_TRUE(disk.Fill());
  upstream_.SendFrame(node_port_, 4,
                      Notification(range.First(), range.Last()));
  EXPECT_FALSE(upstream_.Receive(2s)) << "acknowledged without its record";
  std::string body;
  ASSERT_TRUE(WaitUntil([&] { return ReadyStatus(&body) == 503; }, 10s));
  EXPECT_THAT(body, ::testing::HasSubstr("journal cannot be written"));
  ASSERT_TRUE(WaitForLog("journal: writes to " +
                         (StateDir() / "journal.db").string() + " fail:"));
  disk.Free();
  ASSERT_TRUE(WaitUntil([&] { return ReadyStatus() == 200; }, 15s));
  EXPECT_TRUE(WaitForLog("journal: writes to " +
                         (StateDir() / "journal.db").string() +
                         " succeed again"));
  EXPECT_EQ(JournalStatus()["writable"], true);
  Announce(range.First(), range.Last());
  std::optional<std::string> done = NextPayload(next_, 60s);
  ASSERT_TRUE(done) << LogText();
  store_.MarkReady(range.Last());
}

// A journal with overwritten pages ends start-up with a message naming the
// file and what to do.
TEST_F(JournalGuardTest, ADamagedJournalEndsStartUp) {
  const fs::path file = StateDir() / "journal.db";
  {
    Result<std::unique_ptr<Journal>> j = Journal::Open(StateDir());
    ASSERT_TRUE(j.ok()) << j.status().message();
    std::vector<RangeArrival> many;
    for (int i = 0; i < 400; ++i) {
      many.push_back(RangeArrival{{.key = "key-" + std::to_string(i),
                                   .payload = std::string(200, 'p')},
                                  "127.0.0.1:1"});
    }
    ASSERT_TRUE((*j)->Commit(JournalBatch{many, {}, {}}, 1).ok());
    ASSERT_TRUE((*j)->Checkpoint().ok());
  }
  {
    // Pages 3 to 6 overwritten, the header left as it was.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);
    const std::string junk(4 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ConfigureFor(next_.port());
  auto node = Start({});
  std::optional<int> status = node->Wait(20s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(node->Stderr(), ::testing::HasSubstr("journal " + file.string() +
                                                   " is damaged"));
  EXPECT_THAT(node->Stderr(), ::testing::HasSubstr("Move it aside"));
  EXPECT_THAT(LogText(), ::testing::Not(::testing::HasSubstr("Udp服务监听")));
}

// journal.db deleted (alone, or with its -wal and -shm files) while ranges
// wait: noticed and written again from the open journal; after a SIGKILL
// every range is processed.
TEST_F(JournalGuardTest, ADeletedJournalIsWrittenAgainAndNothingIsLost) {
  struct Case {
    const char* prefix;
    bool with_log_files;
  };
  for (const Case& c : {Case{"f", false}, Case{"9", true}}) {
    SCOPED_TRACE(c.with_log_files ? "with -wal and -shm" : "journal.db alone");
    ConfigureFor(next_.port());
    const std::string p = c.prefix;
    const std::vector<GroupedRange> ranges = {
        {p + "1", 10}, {p + "2", 1}, {p + "3", 1}, {p + "4", 1}};
    for (const GroupedRange& r : ranges) r.Seed(store_);
    const fs::path file = StateDir() / "journal.db";
    {
      auto node = StartRunning();
      for (const GroupedRange& r : ranges) Announce(r.First(), r.Last());
      ASSERT_TRUE(WaitUntil([&] { return CountLines("标讯 ") >= 2; }, 30s));
      fs::remove(file);
      if (c.with_log_files) {
        fs::remove(file.string() + "-wal");
        fs::remove(file.string() + "-shm");
      }
      ASSERT_TRUE(WaitForLog("journal: " + file.string() +
                                 " was deleted while the node ran: written "
                                 "again at its path from the open journal; "
                                 "unfinished ranges 4",
                             10s))
          << LogText();
      ASSERT_TRUE(fs::exists(file));
      node->Kill();
    }
    fs::rename(LogPath(), dir_.path() / (p + "-first.log"));
    auto node = StartRunning();
    // The kill lands while the first range is processed or, on a fast
    // machine, after it was announced: either way it is resumed.
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string log = LogText();
          return log.find("ranges resumed at start-up: 4 (queued 3 "
                          "processing 1 announced 0 retrying 0)") !=
                     std::string::npos ||
                 log.find("ranges resumed at start-up: 4 (queued 3 "
                          "processing 0 announced 1 retrying 0)") !=
                     std::string::npos;
        },
        10s))
        << LogText();
    std::set<std::string> announced;
    for (const GroupedRange& r : ranges) {
      const std::string expected = NextNotification(r.First(), r.Last());
      // Copies of a notification already seen (the first node's send, or
      // a re-send before the acknowledgement arrived) may come first.
      std::optional<std::string> done;
      while ((done = NextPayload(next_, 120s)) && *done != expected) {
        EXPECT_TRUE(announced.count(*done)) << *done;
      }
      ASSERT_TRUE(done) << LogText();
      announced.insert(expected);
      store_.MarkReady(r.Last());
    }
    for (const GroupedRange& r : ranges) ExpectFaultFreeResult(store_, r);
    ASSERT_EQ(::kill(node->pid(), SIGTERM), 0);
    ASSERT_TRUE(node->Wait(40s));
    fs::rename(LogPath(), dir_.path() / (p + "-second.log"));
  }
}

// A fresh node whose next node is down at first: the configured next node
// gets copies although it never acknowledged anything, and the range's
// notification arrives once it listens.
TEST_F(JournalGuardTest, AFreshNodeReachesANextNodeThatWasDownAtFirst) {
  const std::uint16_t next_port = FreeUdpPort();
  ConfigureFor(next_port);
  const GroupedRange range{"e5", 1};
  range.Seed(store_);
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  ASSERT_TRUE(WaitForLog("batch summary " + range.First(), 60s));
  // Nobody listens for the first 5 s: the sends of the first seconds (one
  // at once, then after 1 s and 3 s, as the pause doubles) are lost.
  std::this_thread::sleep_for(5s);
  UdpPeer next(next_port);
  std::optional<std::string> got = NextPayload(next, 60s);
  ASSERT_TRUE(got) << LogText();
  EXPECT_EQ(*got, NextNotification(range.First(), range.Last()));
  EXPECT_GE(CountLines("outbox: sending notification"), 1u);
  next.SendFrame(node_port_, 0, range.First() + "-" + range.Last() + "-next");
  store_.MarkReady(range.Last());
  ASSERT_TRUE(WaitUntil(
      [&] {
        nlohmann::json j = JournalStatus();
        return j.is_object() && j["notifications_undelivered"] == 0;
      },
      10s));
}

// A notification is given up when "outboxMaxAge" has passed, not at the
// send that would follow (here 12 s after the first).
TEST_F(JournalGuardTest, ANotificationIsGivenUpOnTime) {
  Configure(1, 1, FreeUdpPort(),
            "outboxRetryPause: 4\noutboxMaxAge: 6\nmetrics:\n  addr: "
            "\"127.0.0.1:" +
                std::to_string(http_port_) + "\"\n");
  auto node = StartRunning();
  const auto sent = std::chrono::steady_clock::now();
  upstream_.SendFrame(node_port_, 4, R"({"gtid":"o","lteid":"t","stype":"x"})");
  ASSERT_TRUE(upstream_.Receive(2s));
  ASSERT_TRUE(WaitForLog(" s, given up: {\"gtid\":\"o\"", 15s))
      << LogText();
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_LT(took, 10s);
  EXPECT_EQ(
      Metric("prefer_node_notifications_given_up_total{reason=\"max_age\"}"),
      1);
}

// A flood of 20,000 passed-on notifications with a next node that
// acknowledges each: the journal stays a few MiB, and every notification the
// node acknowledged reaches the next node. Then, with a silent next node and
// a cap, the oldest beyond it are given up, each with its line and counted.
TEST_F(JournalGuardTest, AFloodOfPassedOnNotificationsKeepsTheJournalSmall) {
  ConfigureFor(next_.port());
  auto node = StartRunning();
  std::atomic<bool> answering{true};
  std::atomic<bool> stop{false};
  std::mutex seen_mu;
  std::set<std::string> seen;  // distinct notifications the next node got
  std::thread next_node([&] {
    while (!stop.load()) {
      std::optional<Datagram> d = next_.Receive(100ms);
      if (!d) continue;
      const std::string payload = FramePayload(d->bytes);
      {
        std::lock_guard<std::mutex> hold(seen_mu);
        seen.insert(payload);
      }
      if (!answering.load()) continue;
      // {"gtid":"g<i>","lteid":"l<i>","n":i,"stype":"other"}
      nlohmann::json j = nlohmann::json::parse(payload, nullptr, false);
      if (!j.is_object()) continue;
      const std::string key = j.value("gtid", "") + "-" +
                              j.value("lteid", "") + "-" +
                              j.value("stype", "");
      next_.SendFrame(node_port_, 0, key);
    }
  });
  auto flood = [&](int from, int count) {
    std::size_t acked = 0;
    for (int i = from; i < from + count; ++i) {
      const std::string payload = R"({"gtid":"g)" + std::to_string(i) +
                                  R"(","lteid":"l)" + std::to_string(i) +
                                  R"(","n":)" + std::to_string(i) +
                                  R"(,"stype":"other"})";
      upstream_.SendFrame(node_port_, 4, payload);
      if (i % 20 == 0) std::this_thread::sleep_for(5ms);
      while (upstream_.Receive(0ms)) ++acked;
    }
    while (upstream_.Receive(500ms)) ++acked;
    return acked;
  };
  const std::size_t acked = flood(0, 20000);
  // (How many are answered depends on the machine: the benchmark measures
  // that; here every answered one must reach the next node.)
  ASSERT_GT(acked, 0u);
  // Everything delivered: nothing stays undelivered, and the file is small.
  ASSERT_TRUE(WaitUntil(
      [&] {
        nlohmann::json j = JournalStatus();
        return j.is_object() && j["notifications_undelivered"] == 0;
      },
      120s))
      << JournalStatus().dump();
  std::uintmax_t size = 0;
  std::cout << "journal after 20000 passed-on frames:";
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    const std::uintmax_t n =
        fs::file_size(StateDir() / (std::string("journal.db") + suffix), ec);
    if (!ec) size += n;
    std::cout << " journal.db" << suffix << " " << (ec ? 0 : n) << " bytes";
  }
  std::cout << "\n";
  EXPECT_LT(size, 8u * 1024 * 1024);
  {
    std::lock_guard<std::mutex> hold(seen_mu);
    EXPECT_GE(seen.size(), acked);
  }

  // A silent next node and a cap of 500 (read at each pass of the outbox).
  answering.store(false);
  ConfigureFor(next_.port(), "outboxMaxUndelivered: 500\n");
  std::this_thread::sleep_for(2s);
  auto given_up = [&] {
    std::size_t n = 0;
    for (const std::string& l : LogLines()) {
      n += l.find("given up: more than 500 notifications undelivered "
                  "(outboxMaxUndelivered)") != std::string::npos;
    }
    return n;
  };
  // Nothing was given up while the next node answered.
  EXPECT_EQ(given_up(), 0u);
  const std::size_t more = flood(100000, 2000);
  ASSERT_TRUE(WaitUntil([&] { return given_up() + 500 >= more; }, 30s))
      << given_up() << " of " << more;
  std::this_thread::sleep_for(1s);  // the last group given up
  nlohmann::json j = JournalStatus();
  EXPECT_EQ(j["notifications_undelivered"].get<std::int64_t>(), 500);
  // Each acknowledged notification is either waiting or given up with its
  // line (some acknowledgements may not have reached the test's socket, so
  // up to all 2000 sent may have been recorded).
  EXPECT_GE(given_up() + 500, more);
  EXPECT_LE(given_up() + 500, 2000u);
  EXPECT_EQ(CountLines("outbox: notification not recorded"), 0u);
  EXPECT_EQ(Metric("prefer_node_notifications_given_up_total{reason=\"cap\"}"),
            static_cast<double>(given_up()));
  stop.store(true);
  next_node.join();
}

// An inverted range (gtid after lteid) is acknowledged and processed as
// designed, with a warning line.
TEST_F(JournalGuardTest, AnInvertedRangeIsProcessedWithAWarning) {
  ConfigureFor(next_.port());
  const GroupedRange range{"e6", 1};
  auto node = StartRunning();
  Announce(range.Last(), range.First());
  std::optional<std::string> done = NextPayload(next_, 60s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.Last(), range.First()));
  EXPECT_TRUE(HasLine("warning: range " + range.Last() + "-" + range.First() +
                      " is inverted (gtid after lteid) and held no record"))
      << LogText();
  store_.MarkReady(range.First());
}

// A next node the IPv4 socket cannot reach: the notification is refused
// before any send, and counted as a failed send.
TEST_F(JournalGuardTest, ANotificationRefusedBeforeAnySendCountsAsAFailure) {
  dir_.Write("rule.yaml", kE2eRules);
  std::string text = ConfigText(
      next_.port(), "metrics:\n  addr: \"127.0.0.1:" +
                        std::to_string(http_port_) + "\"\n");
  text.replace(text.find("addr: 127.0.0.1\n"), 16, "addr: \"::1\"\n");
  WriteConfig(text);
  auto node = StartRunning();
  EXPECT_EQ(Metric("prefer_node_send_failures_total{}"), 0);
  upstream_.SendFrame(node_port_, 4, R"({"gtid":"a","lteid":"b","stype":"x"})");
  ASSERT_TRUE(upstream_.Receive(2s));
  ASSERT_TRUE(WaitForLog("nextNode.addr is an IPv6 address"));
  EXPECT_TRUE(WaitUntil(
      [&] { return Metric("prefer_node_send_failures_total{}") == 1; }, 5s));
}

// No process of the project leaves the store client's shared-memory file
// behind: the node killed, the node's set-up check, and the tool.
TEST_F(JournalGuardTest, NoSharedMemoryFileIsLeftBehind) {
  ConfigureFor(next_.port());
  auto shm = [](pid_t pid) {
    return fs::path("/dev/shm") / ("mongoc-" + std::to_string(pid));
  };
  {
    auto node = StartRunning();
    EXPECT_FALSE(fs::exists(shm(node->pid())));
    const pid_t pid = node->pid();
    node->Kill();
    EXPECT_FALSE(fs::exists(shm(pid)));
  }
  {
    auto check = Start({"-m", "1"});
    const pid_t pid = check->pid();
    ASSERT_EQ(check->Wait(30s), 0) << check->Stderr();
    EXPECT_FALSE(fs::exists(shm(pid)));
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"},
        std::vector<std::string>{"journal", "--state-dir",
                                 StateDir().string()}}) {
    Process ctl(Process::Options{NodeBinary().parent_path() / "prefer-ctl",
                                 args, dir_.path(), {}});
    const pid_t pid = ctl.pid();
    ASSERT_TRUE(ctl.Wait(20s));
    EXPECT_FALSE(fs::exists(shm(pid))) << args.front();
  }
}

}  // namespace
}  // namespace prefer::testing
