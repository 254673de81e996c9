// A chunk of a range resolved as one set ("storeBatching"): the same reads,
// decisions and writes as the records processed one by one in `_id` order,
// sent as a few commands for the whole chunk:
//   1. the chunk's extraction results, one `_id` `$in` per extract
//      collection (the second one only for the records the first lacks);
//   2. every duplicate group the chunk touches, one find per extract
//      collection (`repeat_id` `$in` the group keys, `_id` `$in` the heads);
//   3. every candidate "bidding" holds that is not a record of the chunk,
//      one `_id` `$in`;
//   4. every candidate scored once, in memory;
//   5. all scores, in ordered bulk writes;
//   6. the marked candidates (isprefer 1 or extracttype 1), one find;
//   7. the preference log records of all changes, unordered inserts under
//      the identifiers derived from the changes (a duplicate key: written
//      before);
//   8. the marks and demotions of the changes whose log record is stored,
//      in ordered bulk writes, in the order the records would have made them.
// Steps 1 to 3 and 6 are the reads of chunk_reads.h, which prefer-ctl
// explain and diff make too. The decision is the per-record path's own
// (record_merge.h, preference_steps.h): FillFromExtraction, OtherMembers'
// member list, GroupOutcome, ChoosePreviousPreferred, PlanPreference and
// the mark, log and demotion documents. The groups are decided one after
// another against the marks the chunk read, updated in memory by the marks
// each plan leaves (ApplyPlan), in the `_id` order of the records that resolve them, as the
// per-record path would find them: groups that share members come to the
// same answer. Only the writes that change something are sent: a chunk
// processed again writes nothing but its scores, which are unchanged.
//
// Runs on the batch's thread; chunks run one at a time, so no group lock is
// taken.
#ifndef PREFER_SERVICE_CHUNKED_RANGE_CHUNK_H_
#define PREFER_SERVICE_CHUNKED_RANGE_CHUNK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "platform/settings.h"
#include "service/batch_context.h"
#include "service/record_outcome.h"

namespace prefer {

// The byte bound of a chunk. The defaults of "chunkSize" and
// "storeBulkLimit" are their declarations' (the latter below 100: the test
// store does not answer an update command of 100 statements or more).
inline constexpr std::size_t kChunkBytes = 8u << 20;

struct ChunkLimits {
  std::size_t records =
      static_cast<std::size_t>(settings::kChunkSize.default_int);
  // The records of a chunk, as read from "bidding", stay below this many
  // bytes (a single record above it makes a chunk of its own): every read
  // of a chunk then stays far below the store's 16 MiB reply limit.
  std::size_t bytes = kChunkBytes;
  // Statements per bulk write command.
  std::size_t bulk_statements =
      static_cast<std::size_t>(settings::kStoreBulkLimit.default_int);
};

// "chunkSize" and "storeBulkLimit" of the main configuration, read through
// their declarations: absent or below 1 reads as the default, above the
// bound as the bound (with a log line).
ChunkLimits ChunkLimitsFromConfig();

// How many of the first `records` form one chunk under `limits`: at least
// one when there is any.
std::size_t ChunkPrefix(std::span<const Document> records,
                        const ChunkLimits& limits);

// What became of one record of a chunk: its outcome (kFailed with `failure`
// when it is to be processed again) and its score when it was scored.
struct ChunkRecord {
  Value id;
  RecordOutcome outcome = RecordOutcome::kFailed;
  std::int64_t score = 0;
  Status failure;
};

// What a chunk came to, and what it sent.
struct ChunkOutcome {
  std::vector<ChunkRecord> records;  // in the order given
  std::int64_t changes = 0;          // preferred records changed
  std::int64_t commands = 0;         // store commands the chunk sent
};

// Resolves `records` (read from "bidding" with biddingSelectFields, in `_id`
// order) as one chunk. A failed read fails every record of the chunk that is
// not done yet, before any write that depends on it; a write that is not
// applied fails the records whose writes it carried and every record after
// them.
ChunkOutcome ResolveChunk(const BatchContext& ctx, std::vector<Document> records,
                          const ChunkLimits& limits);

}  // namespace prefer

#endif  // PREFER_SERVICE_CHUNKED_RANGE_CHUNK_H_
