// prefer-ctl against the real test store and the real node: explain agrees
// with what a real batch stores; diff flips one group and leaves another
// without sending a single write command; notify starts a real batch and
// gets its acknowledgement.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/ctl_app.h"
#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "mongodb/command_counter.h"

namespace prefer::testing {
namespace {

// Under the e2e rules "good" scores 120 and "best" 150; the candidate makes
// "good" 180, so the group headed by a good record changes its preferred
// record while a group of one "low" record does not.
const char* kCandidateRules = R"(采集字段:
  title:
    - type: equal
      value: best
      score: 50
    - type: equal
      value: good
      score: 80
    - type: equal
      value: low
      score: -30
)";

class CtlNodeTest : public E2eNodeTest {
 protected:
  void SetUp() override {
    head_ = Id("c1", 1);
    dup_ = Id("c1", 2);
    single_ = Id("c1", 3);
    store_.Insert("bidding",
                  {Doc(head_).Json(), Doc(dup_).Json(), Doc(single_).Json()});
    store_.Insert(k19, {Doc(head_).Text("title", "good").Json(),
                        Doc(dup_)
                            .Text("title", "best")
                            .I32("repeat", 1)
                            .Text("repeat_id", head_)
                            .Json(),
                        Doc(single_).Text("title", "low").Json()});
    Configure(1, 1, next_.port());
    candidate_ = dir_.Write("candidate.yaml", kCandidateRules).string();
  }

  int Ctl(std::vector<std::string> args, std::string* out) {
    args.insert(args.begin() + 1,
                {"--config", (dir_.path() / "config.yaml").string()});
    if (args[0] != "diff" && args[0] != "notify") {
      args.insert(args.begin() + 1,
                  {"--rules", (dir_.path() / "rule.yaml").string()});
    }
    std::ostringstream o, e;
    const int status = prefer::ctl::RunCtl(args, o, e);
    *out = o.str() + e.str();
    return status;
  }

  std::string head_, dup_, single_, candidate_;
};

TEST_F(CtlNodeTest, ExplainAgreesWithTheBatchAndWritesNothing) {
  EnableCommandCounting(true);
  ResetCommandCounts();
  std::string out;
  ASSERT_EQ(Ctl({"explain", head_, "--json"}, &out), 0) << out;
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["score"], 120);
  ASSERT_EQ(j["contributions"].size(), 1u) << out;
  EXPECT_EQ(j["contributions"][0]["rule"], "title 值等于 good");
  EXPECT_EQ(j["contributions"][0]["points"], "20");
  EXPECT_EQ(j["group"]["preferred"], dup_);
  EXPECT_EQ(j["group"]["writes"]["change"], true);
  for (const char* write : {"insert", "update", "delete", "findAndModify"}) {
    EXPECT_EQ(CommandCount(write), 0) << write;
  }
  EnableCommandCounting(false);

  std::string text;
  ASSERT_EQ(Ctl({"explain", head_}, &text), 0) << text;
  EXPECT_NE(text.find("preferred: " + dup_), std::string::npos) << text;

  // The real node on the same range stores the same.
  auto node = StartRunning();
  store_.MarkReady(single_);
  Announce(head_, single_);
  ASSERT_TRUE(NextPayload(next_)) << LogText();
  EXPECT_EQ(store_.ById("bidding", head_)->Int32("prefer_score"), 120);
  EXPECT_EQ(store_.ById("bidding", dup_)->Int32("prefer_score"), 150);
  EXPECT_EQ(store_.ById("bidding", dup_)->Int32("isprefer"), 1);
  EXPECT_FALSE(store_.ById("bidding", head_)->Has("isprefer"));
}

// A store that is down is named, with what to do, never "no record"; none
// of the node's own log lines is mixed into the message.
TEST_F(CtlNodeTest, ExplainNamesAStoreThatIsDown) {
  if (TestStoreDir().empty()) GTEST_SKIP() << "no test store to stop";
  ASSERT_TRUE(TestStoreCommand("stop"));
  std::string out;
  const int status = Ctl({"explain", head_}, &out);
  ASSERT_TRUE(TestStoreCommand("restart"));
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("store mongodb.main at " + TestStoreAddr() +
                     " does not answer: start it"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("no record"), std::string::npos) << out;
  EXPECT_EQ(out.find("初始化mongodb"), std::string::npos) << out;
}

TEST_F(CtlNodeTest, DiffFlipsOneGroupWithoutWriting) {
  EnableCommandCounting(true);
  ResetCommandCounts();
  const std::string csv = (dir_.path() / "diff.csv").string();
  std::string out;
  ASSERT_EQ(Ctl({"diff", head_, single_, "--rules", candidate_, "--base",
                 (dir_.path() / "rule.yaml").string(), "--out", csv, "--json"},
                &out),
            0)
      << out;
  for (const char* write : {"insert", "update", "delete", "findAndModify"}) {
    EXPECT_EQ(CommandCount(write), 0) << write;
  }
  EnableCommandCounting(false);
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["records"], 3);
  EXPECT_EQ(j["scores_changed"], 1);  // only the head's "good" changes
  EXPECT_EQ(j["delta_histogram"][">= 50"], 1);
  EXPECT_EQ(j["delta_histogram"]["0"], 2);
  ASSERT_EQ(j["groups_changed"].size(), 1u) << out;
  EXPECT_EQ(j["groups_changed"][0], head_);

  std::ifstream in(csv);
  std::string header, line;
  std::getline(in, header);
  EXPECT_EQ(header.rfind("id,group,", 0), 0u);
  std::vector<std::string> rows;
  while (std::getline(in, line)) rows.push_back(line);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], head_ + "," + head_ + ",,120,180," + dup_ + "," + head_);
  EXPECT_EQ(rows[2],
            single_ + "," + single_ + ",,70,70," + single_ + "," + single_);
  // Nothing was stored.
  EXPECT_FALSE(store_.ById("bidding", head_)->Has("prefer_score"));
}

// The finds and getMores counted since the last reset.
std::int64_t Reads() { return CommandCount("find") + CommandCount("getMore"); }

// diff over a range of several chunks reads it a chunk at a time, as the set
// mode does: a few reads per chunk, no write, the store left as it was. What
// it predicts under the rules in use is what the node then stores.
TEST_F(CtlNodeTest, DiffOverARangeReadsAFewTimesPerChunkAndPredictsTheNode) {
  const GroupedRange range{"c6", 200};  // 600 records: 6 chunks of 100
  range.Seed(store_);
  Configure(1, 1, next_.port(), "storeBatching: true\nchunkSize: 100\n");
  const std::string rules = (dir_.path() / "rule.yaml").string();
  const std::string csv = (dir_.path() / "diff.csv").string();
  const StoredState before = SnapshotState(store_, true);
  std::string out;
  EnableCommandCounting(true);
  // What a diff reads besides the range: over a range that holds nothing.
  ResetCommandCounts();
  ASSERT_EQ(Ctl({"diff", PrefixFirst("c7"), PrefixLast("c7"), "--rules",
                 candidate_, "--base", rules, "--json"},
                &out),
            0)
      << out;
  const std::int64_t setup = Reads();
  ResetCommandCounts();
  ASSERT_EQ(Ctl({"diff", range.First(), range.Last(), "--rules", candidate_,
                 "--base", rules, "--out", csv, "--json"},
                &out),
            0)
      << out;
  const std::int64_t reads = Reads() - setup;
  std::string counts;
  for (const auto& [name, n] : CommandCounts()) {
    counts += name + " " + std::to_string(n) + "; ";
  }
  for (const char* write : {"insert", "update", "delete", "findAndModify"}) {
    EXPECT_EQ(CommandCount(write), 0) << write;
  }
  EnableCommandCounting(false);
  // Per chunk: the range, two extract collections, the groups in each, the
  // members in "bidding"; the range's last read finds nothing.
  EXPECT_LE(reads, 6 * 6 + 1) << reads << " reads besides " << setup
                               << " of the set-up: " << counts;
  const StoredState after = SnapshotState(store_, true);
  EXPECT_EQ(after.bidding, before.bidding);
  EXPECT_EQ(after.log, before.log);
  EXPECT_EQ(nlohmann::json::parse(out)["records"], 600);

  // The node on the same range, under the rules in use.
  auto node = StartRunning();
  store_.MarkReady(range.Last());
  Announce(range.First(), range.Last());
  ASSERT_TRUE(NextPayload(next_, std::chrono::minutes(5))) << LogText();
  std::map<std::string, StoredDoc> stored;
  for (StoredDoc& d : store_.Find("bidding")) {
    const std::string id = d.OidHex("_id");
    stored.emplace(id, std::move(d));
  }
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);  // the header
  std::size_t rows = 0;
  while (std::getline(in, line)) {
    ++rows;
    std::vector<std::string> f;
    std::stringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) f.push_back(cell);
    ASSERT_EQ(f.size(), 7u) << line;
    ASSERT_TRUE(stored.count(f[0])) << line;
    EXPECT_EQ(stored.at(f[0]).Int32("prefer_score"), std::stoi(f[3])) << line;
    ASSERT_TRUE(stored.count(f[5])) << line;
    EXPECT_EQ(stored.at(f[5]).Int32("isprefer"), 1) << line;
  }
  EXPECT_EQ(rows, 600u);
  ExpectFaultFreeResult(store_, range);
}

// A candidate under which the single record scores exactly -1: the node then
// stores the score and skips the preference step, so the record's group keeps
// what it has. diff must not list that group as changing, and the node, run
// with the candidate on the same record, indeed marks and logs nothing.
TEST_F(CtlNodeTest, DiffFollowsTheNodeOnAScoreOfMinusOne) {
  const std::string minus = dir_.Write("minus.yaml", R"(采集字段:
  title:
    - type: equal
      value: low
      score: -101
)").string();
  std::string out;
  ASSERT_EQ(Ctl({"diff", single_, single_, "--rules", minus, "--base",
                 (dir_.path() / "rule.yaml").string(), "--json"},
                &out),
            0)
      << out;
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["scores_changed"], 1);
  EXPECT_TRUE(j["groups_changed"].empty()) << out;

  dir_.Write("rule.yaml", R"(采集字段:
  title:
    - type: equal
      value: low
      score: -101
)");
  auto node = StartRunning();
  Announce(single_, single_);
  ASSERT_TRUE(NextPayload(next_)) << LogText();
  std::optional<StoredDoc> d = store_.ById("bidding", single_);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Int32("prefer_score"), -1);
  EXPECT_FALSE(d->Has("isprefer")) << d->ExtendedJson();
  EXPECT_TRUE(store_.Find("bidding_prefer_log").empty());
}

TEST_F(CtlNodeTest, NotifyIsAcknowledgedByTheRealNode) {
  auto node = StartRunning();
  store_.MarkReady(single_);
  std::string out;
  ASSERT_EQ(Ctl({"notify", head_, single_}, &out), 0) << out;
  EXPECT_NE(out.find("acknowledged: " + head_ + "-" + single_ + "-bidding"),
            std::string::npos)
      << out;
  ASSERT_TRUE(NextPayload(next_)) << LogText();
  EXPECT_EQ(store_.ById("bidding", dup_)->Int32("isprefer"), 1);

  // Refused identifiers, and a port where no node listens.
  EXPECT_EQ(Ctl({"notify", "xyz", single_}, &out), 2);
  EXPECT_EQ(
      Ctl({"notify", head_, single_, "--to",
           "127.0.0.1:" + std::to_string(FreeUdpPort()), "--wait-ms", "300"},
          &out),
      1);
  EXPECT_NE(out.find("no acknowledgement"), std::string::npos) << out;
}

}  // namespace
}  // namespace prefer::testing
