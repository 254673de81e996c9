// The batch driver: processes one announced `_id` range of "bidding" in
// `_id` order. One skeleton for both store modes (batch/slice_strategy.h):
// the batch starts (its tables built from the last batch's, the rule file
// reloaded into them, the site tables read: service/tables.h), walks the
// range once, slice by slice, processes the records that failed again, and
// ends. Per record (designed/record_slices.h) each record goes to one of
// "scoringPoolSize" workers that completes it from the extraction result,
// skips what must not be scored, scores it and resolves its duplicate group;
// per chunk ("storeBatching", chunked/chunk_slices.h) each slice is a chunk
// resolved as a set. Called by RunBiddingRange (batch/bidding_batch.h) on
// the batch thread; batches run one at a time, so nothing here is shared
// with another batch but the holder of the last batch's tables.
//
// Store faults do not end a batch early: a walk whose query or fetch fails
// is reopened after the last record handed out, and a record whose
// processing failed is kept by identifier and processed again after the
// walk, read anew, with a growing pause (store_retry.h) until
// "storeRetryLimit" has passed. An exception fails the records it hit, not
// the batch. A batch is complete only when every record of the range was
// processed.
#ifndef PREFER_SERVICE_BATCH_DRIVER_H_
#define PREFER_SERVICE_BATCH_DRIVER_H_

#include <cstdint>
#include <string>

#include "common/value.h"
#include "platform/executor.h"
#include "service/batch_context.h"
#include "service/batch_metrics.h"
#include "service/range_resume.h"
#include "service/tables.h"

namespace prefer {

// How a batch ended.
struct BatchOutcome {
  enum class End {
    kComplete,   // every record of the range was processed
    kAbandoned,  // the retry limit passed with the walk broken or records
                 // still failing, or the batch could not start
    kStopped,    // an orderly stop was requested; records not handed out
  };
  End end = End::kComplete;
  // Why an abandoned batch was abandoned: kRuleFile when the rule file could
  // not be read or converted at the batch's start, kStore when the store
  // failed beyond the retry limit, kResources when memory or threads ran out
  // and kException for any other exception (one that escaped a record's
  // processing and kept failing it, or one on the batch's own thread).
  AbandonReason reason = AbandonReason::kStore;
  std::int64_t records = 0;  // records read from the range
  std::int64_t failed = 0;   // records whose processing still fails
  std::string last_id;       // the last record handed out; "" for none
  // The set mode's resume point the walk started after (range_resume.h);
  // "" when it started at the range's beginning.
  std::string resumed_after;
  bool complete() const { return end == End::kComplete; }
};

// Runs the batch of the records from `gtid` to `lteid` (both included; one
// record when the texts are equal) on the handles `stores` (their owner's,
// which outlive the call: the node's, or a test's). Invalid texts read as
// the all-zero identifier. The batch's tables are built from the last ones
// `tables` kept and kept there for the next batch. `resume` (may be
// nullptr: from the range's beginning) is where the set mode continues and
// how it records its progress; it must outlive the call. `shared` is what
// the node lends the batch (batch_context.h). Returns when the batch is
// over.
BatchOutcome IncDataById(const std::string& gtid, const std::string& lteid,
                         const BatchStores& stores, TablesHolder& tables,
                         const RangeResume* resume = nullptr,
                         SharedParts shared = {});

// Runs the batch of the records of "bidding" that match `query`; `stores`,
// `tables`, `resume` and `shared` as for IncDataById. Returns after the
// last worker has ended. A failure raised on the calling thread is caught
// and logged, and the batch counts as abandoned.
BatchOutcome IncData(const Document& query, const BatchStores& stores,
                     TablesHolder& tables, const RangeResume* resume = nullptr,
                     SharedParts shared = {});

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_DRIVER_H_
