// The set mode's writes under store faults: the score updates, the log
// insert, the marks and the demotions of a chunk, each with its reply lost
// after the store applied it, refused, or cut in the middle, at the first, a
// middle and the last chunk, and over several chunks at once; and a retry
// whose records the chunk's byte bound splits. Every case must end as a
// clean designed run on the same data (fault_matrix.h).
#include <gtest/gtest.h>

#include "e2e/fault_matrix.h"

namespace prefer::testing {
namespace {

constexpr int kChunks = 7;
constexpr const char* kSixPerChunk = "chunkSize: 6\n";
// One statement per command: a failed command then fails the records whose
// writes it held (a command of several statements that fails is sent again a
// statement at a time), and a mark and a demotion of one decision are
// commands of their own, so that a fault meets one of them only.
constexpr const char* kOneStatementPerCommand =
    "chunkSize: 6\nstoreBulkLimit: 1\n";

RangeData Groups(const std::string& prefix) {
  return ChunkedGroups(prefix, static_cast<std::uint32_t>(kChunks));
}

TEST_F(FaultMatrixTest, ScoreUpdatesAndLogInsert) {
  std::vector<MatrixCase> cases = PositionCases(
      {CommandKind::kScoreUpdate, CommandKind::kLogInsert}, kChunks);
  // Failures that span chunks: the retry then holds more records than a
  // chunk.
  cases.push_back({CommandKind::kLogInsert, WireFault::kLoseReply, {1, 2}});
  cases.push_back({CommandKind::kLogInsert, WireFault::kRefuse, {3, 4, 5}});
  cases.push_back({CommandKind::kScoreUpdate,
                   WireFault::kRefuse,
                   {kChunks - 2, kChunks - 1, kChunks}});
  cases.push_back({CommandKind::kScoreUpdate, WireFault::kCutReply, {1, 2}});
  RunMatrix(cases, Groups, kOneStatementPerCommand);
}

TEST_F(FaultMatrixTest, MarksAndDemotions) {
  std::vector<MatrixCase> cases = PositionCases(
      {CommandKind::kMark, CommandKind::kDemotion}, kChunks);
  cases.push_back({CommandKind::kMark, WireFault::kLoseReply, {2, 3}});
  cases.push_back({CommandKind::kDemotion, WireFault::kCutReply, {1, 2, 3}});
  RunMatrix(cases, Groups, kOneStatementPerCommand);
}

// The writes of a chunk in commands of many statements, as the default bulk
// limit sends them (a mark and a demotion in one command): a failed command
// is sent again a statement at a time.
TEST_F(FaultMatrixTest, WritesOfManyStatementsPerCommand) {
  const std::vector<MatrixCase> cases = {
      {CommandKind::kScoreUpdate, WireFault::kLoseReply, {1}},
      {CommandKind::kScoreUpdate, WireFault::kRefuse, {4, 5}},
      {CommandKind::kLogInsert, WireFault::kCutReply, {kChunks}},
      {CommandKind::kMark, WireFault::kLoseReply, {1}},
      {CommandKind::kMark, WireFault::kRefuse, {4}},
      {CommandKind::kDemotion, WireFault::kCutReply, {kChunks}},
      {CommandKind::kMark, WireFault::kRefuse, {1, 2}},
  };
  RunMatrix(cases, Groups, kSixPerChunk);
}

// Records of 3 MiB, two to a chunk: the writes of both chunks fail, and the
// retry's four records go in two chunks again. One statement per command, so
// that the failed writes fail their records.
TEST_F(FaultMatrixTest, RetrySplitByTheByteBound) {
  const std::vector<MatrixCase> cases = {
      {CommandKind::kLogInsert, WireFault::kLoseReply, {1, 2}},
      {CommandKind::kMark, WireFault::kRefuse, {1, 2}},
  };
  RunMatrix(cases, LargeGroups, kOneStatementPerCommand);
}

}  // namespace
}  // namespace prefer::testing
