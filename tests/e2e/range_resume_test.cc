// A range resolved a chunk at a time ("storeBatching"), killed (SIGKILL) or
// stopped (SIGTERM) in the middle: the journal holds the last record of the
// last chunk whose records were all done, the restarted node continues after
// it (its line says so, /status says so, and it reads only the records after
// it), and the store ends exactly as a run without the fault leaves it.
// /status shows the range's progress in records as the chunks go by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "journal/journal.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

// 107 groups of three: 321 records, sixteen chunks of 20 and one of 1. Small
// chunks give the kill many chunk boundaries to land between, with few
// records: three chunks are done well before the range ends.
const GroupedRange kRange{"e5", 107};
constexpr std::size_t kChunk = 20;

class RangeResumeTest : public E2eNodeTest {
 protected:
  RangeResumeTest() : http_port_(FreeTcpPort()) {}

  // `current.progress` of /status while a range is processed; null
  // otherwise.
  nlohmann::json Progress() {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(10);
    httplib::Result res = client.Get("/status");
    if (!res || res->status != 200) return nullptr;
    nlohmann::json j = nlohmann::json::parse(res->body);
    if (j["state"] != "processing") return nullptr;
    return j["current"]["progress"];
  }

  std::filesystem::path StateDir() const {
    return dir_.path() / "logs" / "node.state";
  }
  // The range's records in `_id` order.
  static std::vector<std::string> RecordIds() {
    std::vector<std::string> ids;
    for (std::uint32_t g = 0; g < kRange.groups; ++g) {
      for (std::uint32_t j = 0; j < 3; ++j) ids.push_back(kRange.Member(g, j));
    }
    return ids;
  }
  void Reseed() {
    for (const char* coll : {"bidding", k19, k18, "bidding_prefer_log",
                             "bidding_processing_ids"}) {
      store_.Drop(coll);
    }
    kRange.Seed(store_);
    store_.MarkReady(kRange.Last());
  }
  // A fresh log and journal.
  std::unique_ptr<Process> StartFresh() {
    std::filesystem::remove(LogPath());
    std::filesystem::remove_all(StateDir());
    return StartRunning();
  }
  void AwaitDone() {
    std::optional<std::string> done = NextPayload(next_, 10min);
    ASSERT_TRUE(done) << "range not done; log:\n" << LogText();
    EXPECT_EQ(*done, NextNotification(kRange.First(), kRange.Last()));
  }
  // The journal's record of the range, read while no node runs.
  RangeEntry JournalRange() const {
    auto journal = Journal::Open(StateDir());
    EXPECT_TRUE(journal.ok()) << journal.status().message();
    if (!journal.ok()) return {};
    auto ranges = (*journal)->AllRanges();
    EXPECT_TRUE(ranges.ok());
    EXPECT_EQ(ranges->size(), 1u);
    return ranges->empty() ? RangeEntry{} : ranges->front();
  }
  // "read=N" of the batch's summary line; -1 when there is none.
  std::int64_t SummaryRead() const {
    const std::string head = "batch summary " + kRange.First() + "-" +
                             kRange.Last() + " announced read=";
    for (const std::string& line : LogLines()) {
      if (line.rfind(head, 0) == 0) return std::stoll(line.substr(head.size()));
    }
    return -1;
  }

  std::uint16_t http_port_;
};

TEST_F(RangeResumeTest, AKillOrAStopResumesAfterTheLastFinishedChunk) {
  const std::vector<std::string> ids = RecordIds();
  ASSERT_EQ(ids.size(), 16 * kChunk + 1);
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < ids.size(); ++i) index[ids[i]] = i;

  Configure(1, 1, next_.port(),
            "storeBatching: true\nchunkSize: " + std::to_string(kChunk) +
                "\nmetrics:\n  addr: \"127.0.0.1:" +
                std::to_string(http_port_) + "\"\n");
  Reseed();
  {
    auto node = StartFresh();
    Announce(kRange.First(), kRange.Last());
    AwaitDone();
    if (HasFailure()) return;
  }
  ExpectFaultFreeResult(store_, kRange);
  const StoredState clean = SnapshotState(store_);
  EXPECT_EQ(clean.log.size(), kRange.groups);

  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal == SIGKILL ? "SIGKILL" : "SIGTERM");
    Reseed();
    {
      auto node = StartFresh();
      Announce(kRange.First(), kRange.Last());
      // Three chunks done, in records, as /status shows them.
      nlohmann::json progress;
      ASSERT_TRUE(WaitUntil(
          [&] {
            progress = Progress();
            return progress.is_object() && progress["done"] >= 3 * kChunk;
          },
          10min))
          << LogText();
      EXPECT_GE(progress["read"], progress["done"]);
      EXPECT_LT(progress["done"], ids.size());
      EXPECT_EQ(progress["resumed_after"], "");
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_EQ(::kill(node->pid(), signal), 0);
      std::optional<int> status = node->Wait(40s);
      ASSERT_TRUE(status) << LogText();
      if (signal == SIGTERM) {
        // The chunk in progress ends (or stays unmarked) within the grace.
        EXPECT_EQ(*status, 0) << LogText();
        EXPECT_LE(std::chrono::steady_clock::now() - sent, 31s);
        EXPECT_EQ(CountLines("stopping: range " + kRange.First() + "-" +
                             kRange.Last() + " not finished and not announced"),
                  1u)
            << LogText();
      }
      EXPECT_FALSE(NextPayload(next_, 200ms));
    }
    const RangeEntry entry = JournalRange();
    EXPECT_EQ(entry.state, RangeState::kProcessing);
    ASSERT_TRUE(index.count(entry.resume_after))
        << "resume point '" << entry.resume_after << "'";
    const std::size_t point = index.at(entry.resume_after);
    // The last record of a chunk, with chunks still to go.
    EXPECT_EQ((point + 1) % kChunk, 0u) << point;
    EXPECT_GE(point + 1, 3 * kChunk);
    EXPECT_LT(point + 1, ids.size());

    std::filesystem::rename(LogPath(), dir_.path() / "first-run.log");
    {
      auto node = StartRunning();
      nlohmann::json progress;
      ASSERT_TRUE(WaitUntil(
          [&] {
            progress = Progress();
            return progress.is_object() && progress["read"] > 0;
          },
          2min))
          << LogText();
      EXPECT_EQ(progress["resumed_after"], entry.resume_after);
      AwaitDone();
      if (HasFailure()) return;
    }
    EXPECT_EQ(CountExactLines(
                  "range resumes after its last finished chunk: records "
                  "after " +
                  entry.resume_after +
                  " are processed, the ones up to it were done before the "
                  "restart"),
              1u)
        << LogText();
    EXPECT_EQ(SummaryRead(),
              static_cast<std::int64_t>(ids.size() - point - 1))
        << LogText();
    const StoredState after = SnapshotState(store_);
    EXPECT_EQ(after.bidding, clean.bidding);
    EXPECT_EQ(after.log, clean.log);
  }
}

}  // namespace
}  // namespace prefer::testing
