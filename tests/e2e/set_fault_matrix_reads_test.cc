// The set mode's reads under store faults: the walk's read of a chunk, the
// extraction read, the group read, the read of members outside the chunk
// and the read of the marks, each with its reply lost, refused, or cut in
// the middle, at the first, a middle and the last chunk, and over several
// chunks at once. Every case must end as a clean designed run on the same
// data (fault_matrix.h).
#include <gtest/gtest.h>

#include "e2e/fault_matrix.h"

namespace prefer::testing {
namespace {

constexpr int kChunks = 7;

RangeData Groups(const std::string& prefix) {
  return ChunkedGroups(prefix, static_cast<std::uint32_t>(kChunks));
}

TEST_F(FaultMatrixTest, WalkAndExtractionReads) {
  std::vector<MatrixCase> cases = PositionCases(
      {CommandKind::kWalkRead, CommandKind::kExtractionRead}, kChunks);
  cases.push_back({CommandKind::kExtractionRead, WireFault::kRefuse, {2, 3}});
  RunMatrix(cases, Groups, "chunkSize: 6\n");
}

TEST_F(FaultMatrixTest, GroupMemberAndMarksReads) {
  std::vector<MatrixCase> cases = PositionCases(
      {CommandKind::kGroupRead, CommandKind::kMemberRead,
       CommandKind::kMarksRead},
      kChunks);
  cases.push_back({CommandKind::kGroupRead, WireFault::kLoseReply, {1, 2, 3}});
  cases.push_back(
      {CommandKind::kMarksRead, WireFault::kCutReply, {kChunks - 1, kChunks}});
  RunMatrix(cases, Groups, "chunkSize: 6\n");
}

}  // namespace
}  // namespace prefer::testing
