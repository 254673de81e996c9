// The batch driver: walks one announced `_id` range of "bidding" in `_id`
// order and hands every record to a per-record worker, at most
// "scoringPoolSize" at a time. Each worker completes its record from the
// extraction result, skips what must not be scored, scores it and resolves
// its duplicate group. Called by the notification handler on its own thread
// while it holds the batch lock; one batch at a time, never concurrently.
#ifndef PREFER_SERVICE_BATCH_DRIVER_H_
#define PREFER_SERVICE_BATCH_DRIVER_H_

#include <string>

#include "common/value.h"

namespace prefer {

// Runs the batch of the records from `gtid` to `lteid` (both included; one
// record when the texts are equal). Invalid texts read as the all-zero
// identifier. Returns when the batch is over.
void IncDataById(const std::string& gtid, const std::string& lteid);

// Runs the batch of the records of "bidding" that match `query`. Returns after
// the last worker has ended, or earlier when a failure on the calling thread
// is caught and logged.
void IncData(const Document& query);

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_DRIVER_H_
