// The walk over an announced range of "bidding": the query that selects the
// records from one identifier to another, and the iteration that reads them
// in `_id` order with the fields a batch scores from. The batch driver and
// the operator tool's dry run both walk a range through here, so that the two
// send the same query. Any thread; an iteration belongs to the task that
// opened it.
#ifndef PREFER_SERVICE_RANGE_WALK_H_
#define PREFER_SERVICE_RANGE_WALK_H_

#include <string_view>

#include "common/value.h"
#include "mongodb/mgo_sess.h"

namespace prefer {

// The records from `gtid` to `lteid`, both included: `{_id: a}` when the
// texts are equal, else `{_id: {$gte: a, $lte: b}}`. A text that is not 24
// hexadecimal digits reads as the all-zero identifier.
Document RangeQuery(std::string_view gtid, std::string_view lteid);

// Opens the iteration over the "bidding" records of the main store that
// match `query`, in `_id` order, with biddingSelectFields. A query that
// cannot be started gives an iteration whose first step fails (mgo_sess.h).
MgoIter OpenRangeWalk(const Document& query);

}  // namespace prefer

#endif  // PREFER_SERVICE_RANGE_WALK_H_
