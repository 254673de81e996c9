// The fault matrix of the set mode ("storeBatching"): a range of duplicate
// groups processed in small chunks while the wire proxy makes one kind of
// command fail in chosen chunks (its reply lost after the store applied it,
// refused by the store, or cut in the middle). Each case has a range of its
// own in one database, so that one node runs every case of a test in turn;
// the reference is a clean run of the designed mode at pools 1/1 on the same
// data. A case passes when the range is announced, the fault was met, and
// what the range leaves in "bidding" and "bidding_prefer_log" equals the
// reference, times aside. Header only; used from the test's thread.
#ifndef PREFER_TESTS_E2E_FAULT_MATRIX_H_
#define PREFER_TESTS_E2E_FAULT_MATRIX_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "wire_proxy.h"

namespace prefer::testing {

// One row of the matrix.
struct MatrixCase {
  CommandKind kind;
  WireFault fault;
  std::set<int> chunks;
};

inline std::string ChunkList(const std::set<int>& chunks) {
  std::string out;
  for (int c : chunks) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

inline std::string CaseName(const MatrixCase& c) {
  return std::string(KindName(c.kind)) + " / " + FaultName(c.fault) +
         " / chunk " + ChunkList(c.chunks);
}

// Every kind × fault at the first, a middle and the last of `chunks`.
inline std::vector<MatrixCase> PositionCases(
    const std::vector<CommandKind>& kinds, int chunks) {
  std::vector<MatrixCase> out;
  for (CommandKind k : kinds) {
    for (WireFault f :
         {WireFault::kLoseReply, WireFault::kRefuse, WireFault::kCutReply}) {
      for (int at : {1, (chunks + 1) / 2, chunks}) out.push_back({k, f, {at}});
    }
  }
  return out;
}

// The data of a range: what "bidding" and the extraction collections hold.
struct RangeData {
  std::vector<std::string> bidding, in19, in18;
};

// Chunks of six records, each with: a group of three that lies inside it
// (the second member wins, the third was marked before and is demoted; its
// extraction is in result_20220218 only), and a group headed by its fourth
// record whose winner is the last record of the next chunk (for the last
// chunk: of the first), so that every chunk reads members it does not hold,
// and marks, logs and demotes.
inline RangeData ChunkedGroups(const std::string& prefix,
                               std::uint32_t chunks) {
  RangeData data;
  auto at = [&](std::uint32_t chunk, std::uint32_t slot) {
    return Id(prefix, (chunk % chunks) * 6 + slot);
  };
  for (std::uint32_t c = 0; c < chunks; ++c) {
    const std::uint32_t prev = (c + chunks - 1) % chunks;
    for (std::uint32_t s = 0; s < 6; ++s) {
      const std::string id = at(c, s);
      Doc b(id);
      b.Text("detail", "own").I64("pici", 1000 + c * 6 + s);
      if (s == 2) {
        b.I32("isprefer", 1).I32("extracttype", 1).I64("prefertime", 1000);
      }
      data.bidding.push_back(b.Json());
      Doc e(id);
      e.Text("title", s == 1 || s == 5 ? "best" : "plain");
      if (s == 1 || s == 2) e.I32("repeat", 1).Text("repeat_id", at(c, 0));
      if (s == 4) e.I32("repeat", 1).Text("repeat_id", at(c, 3));
      if (s == 5) e.I32("repeat", 1).Text("repeat_id", at(prev, 3));
      (s == 2 ? data.in18 : data.in19).push_back(e.Json());
    }
  }
  return data;
}

// Two groups of two records of about 3 MiB each, a head and a better
// duplicate: the 8 MiB bound of a chunk holds two of them, so each group is
// a chunk.
inline RangeData LargeGroups(const std::string& prefix) {
  RangeData data;
  const std::string big(3u << 20, 'x');
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::string id = Id(prefix, i);
    data.bidding.push_back(
        Doc(id).Text("detail", big).I64("pici", 1000 + i).Json());
    Doc e(id);
    e.Text("title", i % 2 == 1 ? "best" : "plain");
    if (i % 2 == 1) e.I32("repeat", 1).Text("repeat_id", Id(prefix, i - 1));
    data.in19.push_back(e.Json());
  }
  return data;
}

class FaultMatrixTest : public E2eNodeTest {
 protected:
  // The line of a record whose extraction was not found.
  static constexpr const char* kNotFound = "抽取表中没有找到数据";

  // What a range leaves, its identifiers written with "@@" for its prefix:
  // every "bidding" record (whether it holds a "prefertime", not its value)
  // and every log record of its groups (without "_id" and "create_time"),
  // sorted.
  StoredState RangeState(const std::string& prefix) {
    const std::string from = prefix + std::string(14, '0');
    const std::string to = "@@" + std::string(14, '0');
    auto neutral = [&](std::string s) {
      for (std::size_t at = s.find(from); at != std::string::npos;
           at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
      }
      return s;
    };
    const std::string range =
        "{\"_id\":{\"$gte\":" + Doc::Oid(PrefixFirst(prefix)) +
        ",\"$lte\":" + Doc::Oid(PrefixLast(prefix)) + "}}";
    StoredState s;
    for (const StoredDoc& d : store_.Find("bidding", range)) {
      s.bidding.push_back(neutral(d.ExtendedJsonWithout({"prefertime"}) +
                                  (d.Has("prefertime") ? " +prefertime" : "")));
    }
    for (const StoredDoc& d : store_.Find("bidding_prefer_log")) {
      if (d.Text("preferid").rfind(prefix, 0) != 0) continue;
      s.log.push_back(neutral(d.ExtendedJsonWithout({"_id", "create_time"})));
    }
    std::sort(s.bidding.begin(), s.bidding.end());
    std::sort(s.log.begin(), s.log.end());
    return s;
  }

  void Seed(const std::string& prefix, const RangeData& data) {
    store_.Insert("bidding", data.bidding);
    store_.Insert(k19, data.in19);
    store_.Insert(k18, data.in18);
    store_.MarkReady(PrefixLast(prefix));
  }

  // A node of its own: a fresh log and journal.
  std::unique_ptr<Process> StartFresh() {
    std::filesystem::remove(LogPath());
    std::filesystem::remove_all(dir_.path() / "logs" / "node.state");
    return StartRunning();
  }

  // Announces the range of `prefix` and waits for its notification.
  bool RunRange(const std::string& prefix) {
    Announce(PrefixFirst(prefix), PrefixLast(prefix));
    std::optional<std::string> done =
        NextPayload(next_, std::chrono::minutes(2));
    EXPECT_TRUE(done) << "range " << prefix << " not announced; log:\n"
                      << LogText();
    if (!done) return false;
    EXPECT_EQ(*done, NextNotification(PrefixFirst(prefix), PrefixLast(prefix)));
    return true;
  }

  // The clean designed run at pools 1/1 on `data`, under `prefix`, as the
  // reference of every case.
  StoredState Reference(const std::string& prefix, const RangeData& data) {
    Seed(prefix, data);
    Configure(1, 1, next_.port(), "storeRetryLimit: 60\nrangeRetryPause: 1\n");
    auto node = StartFresh();
    RunRange(prefix);
    return RangeState(prefix);
  }

  // The main and extract stores through `proxy`, the site store direct.
  void ConfigureThrough(const WireProxy& proxy, const std::string& extra) {
    dir_.Write("rule.yaml", kE2eRules);
    std::string config = ConfigText(
        next_.port(), "scoringPoolSize: 1\npreferPoolSize: 1\n"
                      "storeRetryLimit: 60\nrangeRetryPause: 1\n"
                      "storeBatching: true\n" +
                          extra);
    const std::string direct = TestStoreAddr();
    const std::string through = "127.0.0.1:" + std::to_string(proxy.port());
    for (int i = 0; i < 2; ++i) {
      config.replace(config.find("\"" + direct + "\""), direct.size() + 2,
                     "\"" + through + "\"");
    }
    WriteConfig(config);
  }

  static std::uint16_t StorePort() {
    const std::string addr = TestStoreAddr();
    return static_cast<std::uint16_t>(
        std::stoi(addr.substr(addr.rfind(':') + 1)));
  }

  // Runs every case, each on a range of its own seeded with `data(prefix)`,
  // through one set-mode node configured with `extra`, against the
  // reference; prints the table of results.
  template <class MakeData>
  void RunMatrix(const std::vector<MatrixCase>& cases, MakeData data,
                 const std::string& extra) {
    const StoredState reference = Reference("a0", data("a0"));
    ASSERT_FALSE(reference.log.empty());
    std::vector<std::string> prefixes;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      char p[3];
      std::snprintf(p, sizeof(p), "%02x", static_cast<unsigned>(0xa1 + i));
      prefixes.push_back(p);
      Seed(p, data(p));
    }
    WireProxy proxy(StorePort());
    ConfigureThrough(proxy, extra);
    auto node = StartFresh();
    std::vector<std::string> table;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const MatrixCase& c = cases[i];
      SCOPED_TRACE(CaseName(c));
      const std::size_t not_found_before = CountLines(kNotFound);
      const std::size_t abandoned_before = CountLines("range abandoned");
      const std::size_t retries_before = RetryLines().size();
      const int failures_before = FailureCount();
      proxy.Arm({c.kind, c.fault, c.chunks});
      const auto start = std::chrono::steady_clock::now();
      const bool announced = RunRange(prefixes[i]);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      const std::vector<int> faulted = proxy.FaultedChunks();
      const int chunks = proxy.chunks();
      proxy.Disarm();
      std::string result = "ok";
      if (!announced) {
        result = "not announced";
      } else {
        const std::set<int> met(faulted.begin(), faulted.end());
        EXPECT_EQ(met, c.chunks) << "the fault was not met where aimed";
        const StoredState state = RangeState(prefixes[i]);
        EXPECT_TRUE(state.bidding == reference.bidding)
            << "bidding:" << Differences(state.bidding, reference.bidding);
        EXPECT_TRUE(state.log == reference.log)
            << "bidding_prefer_log:" << Differences(state.log, reference.log);
        EXPECT_EQ(CountLines(kNotFound), not_found_before);
        EXPECT_EQ(CountLines("range abandoned"), abandoned_before);
        if (met != c.chunks) {
          result = "fault not met (met in " + ChunkList(met) + ")";
        } else if (state.bidding != reference.bidding ||
                   state.log != reference.log) {
          result = std::string("state differs (bidding ") +
                   (state.bidding == reference.bidding ? "=" : "differs") +
                   ", log " + std::to_string(state.log.size()) + " of " +
                   std::to_string(reference.log.size()) + ")";
        } else if (FailureCount() > failures_before) {
          result = "announced with a record missing or abandoned first";
        }
      }
      const std::vector<std::string> retries = RetryLines();
      table.push_back(CaseName(c) + " of " + std::to_string(chunks) + ": " +
                      result + " (" +
                      (retries.size() > retries_before
                           ? "retried " + retries[retries_before]
                           : std::string("no record retried")) +
                      ", " + std::to_string(took.count()) + " ms)");
      if (!announced) break;  // the node is stuck on it
    }
    std::cout << "fault matrix (the walk's reads count one chunk more, the "
                 "read that finds the range's end):\n";
    for (const std::string& row : table) std::cout << "  " << row << "\n";
  }

 private:
  // What only one of two sorted lists holds.
  static std::string Differences(const std::vector<std::string>& run,
                                 const std::vector<std::string>& reference) {
    std::vector<std::string> extra, missing;
    std::set_difference(run.begin(), run.end(), reference.begin(),
                        reference.end(), std::back_inserter(extra));
    std::set_difference(reference.begin(), reference.end(), run.begin(),
                        run.end(), std::back_inserter(missing));
    std::string out;
    for (const std::string& e : extra) out += "\n  left: " + e;
    for (const std::string& m : missing) out += "\n  reference: " + m;
    return out;
  }

  // The counts of the lines that start a retry of failed records.
  std::vector<std::string> RetryLines() const {
    const std::string head = "processing again records that failed: ";
    std::vector<std::string> out;
    for (const std::string& line : LogLines()) {
      if (line.rfind(head, 0) == 0) out.push_back(line.substr(head.size()));
    }
    return out;
  }

  int FailureCount() const {
    const ::testing::TestResult* r =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int n = 0;
    for (int i = 0; i < r->total_part_count(); ++i) {
      n += r->GetTestPartResult(i).failed();
    }
    return n;
  }
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_E2E_FAULT_MATRIX_H_
