// The walk over an announced range of "bidding": the query that selects the
// records from one identifier to another, and the iteration that reads them
// in `_id` order with the fields a batch scores from. The batch driver and
// the operator tool's dry run both walk a range through here, so that the two
// send the same query; the set mode and the dry run read it a chunk at a
// time through here. Any thread; an iteration belongs to the task that
// opened it.
#ifndef PREFER_SERVICE_RANGE_WALK_H_
#define PREFER_SERVICE_RANGE_WALK_H_

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "mongodb/mgo_sess.h"
#include "service/batch_context.h"

namespace prefer {

// The records from `gtid` to `lteid`, both included: `{_id: a}` when the
// texts are equal, else `{_id: {$gte: a, $lte: b}}`. A text that is not 24
// hexadecimal digits reads as the all-zero identifier.
Document RangeQuery(std::string_view gtid, std::string_view lteid);

// Opens the iteration over the "bidding" records of `ctx`'s main store that
// match `query`, in `_id` order, with biddingSelectFields. A query that
// cannot be started gives an iteration whose first step fails (mgo_sess.h).
MgoIter OpenRangeWalk(const BatchContext& ctx, const Document& query);

// The records of `query` after `last` (all of them when nullopt): for a
// range {$gte a, $lte b} that is {$gt last, $lte b}; for one exact
// identifier nothing once it was handed out; any other filter gets the bound
// added. Where a walk continues after a failure, a chunk, or a restart.
Document RangeAfter(const Document& query, const std::optional<Value>& last);

// Up to `limit` records of `query` after `last` in `ctx`'s main store, in
// `_id` order, with biddingSelectFields, in one reply (a batch size of
// `limit`): one chunk of the set mode's walk. Failed with the store's text.
Result<std::vector<Document>> ReadRangeChunk(const BatchContext& ctx,
                                             const Document& query,
                                             const std::optional<Value>& last,
                                             std::size_t limit);

}  // namespace prefer

#endif  // PREFER_SERVICE_RANGE_WALK_H_
