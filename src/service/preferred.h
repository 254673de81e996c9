// Duplicate-group preference: after a record has been scored, Preferred
// gathers its duplicate group from the extract store, completes and scores
// every other member, marks the best-scoring record as preferred in
// "bidding", demotes the members that were preferred before and logs every
// change of the preferred record in "bidding_prefer_log". Many calls may run
// at once (one per batch worker); each owns its state, its lock and its
// member pool, and nothing coordinates calls for records of the same group.
#ifndef PREFER_SERVICE_PREFERRED_H_
#define PREFER_SERVICE_PREFERRED_H_

#include <cstdint>

#include "common/value.h"
#include "service/batch_context.h"

namespace prefer {

// Resolves the duplicate group of `record` (a merged bidding record; only
// `_id`, `repeat` and `repeat_id` are read) whose score `score` MakeScore has
// just stored. All outcomes are stored or logged. "preferPoolSize" of the
// main configuration is read on every call; below 1 it runs with 1.
void Preferred(const BatchContext& ctx, const Document& record,
               std::int64_t score);

}  // namespace prefer

#endif  // PREFER_SERVICE_PREFERRED_H_
