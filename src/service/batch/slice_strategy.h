// The two ways a batch processes its records, behind one skeleton
// (batch_driver.h): the batch starts, walks its range once slice by slice,
// processes the records that failed again, and ends. A strategy says how a
// slice is read and how its records are read, decided and written:
//   - per record (designed/record_slices.h): the cursor hands out one record
//     at a time to a pool of per-record workers, each resolving its group
//     with its own store commands;
//   - per chunk (chunked/chunk_slices.h, "storeBatching"): each slice is a
//     chunk of records read in one reply and resolved as a set.
// Both decide through the same steps (preference_steps.h). Both keep a
// failed record by identifier and read it again for its next attempt.
//
// Besides the interface, the bookkeeping both share: what a record's
// outcome counts, a record gone from "bidding", and what kind of failure
// made a record fail. Used on the batch's own thread; the per-record
// workers count and list their failures from theirs.
#ifndef PREFER_SERVICE_BATCH_SLICE_STRATEGY_H_
#define PREFER_SERVICE_BATCH_SLICE_STRATEGY_H_

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "service/batch_metrics.h"
#include "service/record_outcome.h"

namespace prefer {

// A record to be processed again, and what failed it: kStore for a store
// read or write, kResources or kException for an exception that escaped its
// processing (FailureOf).
struct FailedRecord {
  Value id;
  AbandonReason why = AbandonReason::kStore;
};

// What an exception caught now stands for: kResources for running out of
// memory (std::bad_alloc) or of threads (std::system_error, which making a
// thread raises), kException for anything else. REQUIRES: called while the
// exception is handled (in a catch block), or with its pointer.
AbandonReason FailureOf(const std::exception_ptr& failure);

// The reason a batch with `still_failing` records is abandoned for: the
// gravest failure among them (resources before exception before store).
AbandonReason ReasonFor(const std::vector<FailedRecord>& still_failing);

// Counts one record's outcome in the batch's metrics, the same for either
// strategy. A failed record is not done: it is processed again.
void CountOutcome(RecordOutcome outcome, std::int64_t score);

// Logs and counts a record found failed, to be processed again.
void NoteFailed(const std::string& id, const std::string& why);

// Logs and counts a record that "bidding" no longer holds when it is read
// again: it is done, as a record without extraction.
void NoteGoneFromBidding(const std::string& id);

class SliceStrategy {
 public:
  virtual ~SliceStrategy() = default;

  // Where the walk of `query` starts: after the identifier returned, or at
  // the range's beginning (nullopt).
  virtual std::optional<Value> StartAfter(const Document& query) = 0;
  // Opens the walk of `query` after `last` (nullopt: from the beginning).
  virtual void Open(const Document& query,
                    const std::optional<Value>& last) = 0;
  // The next slice of the walk, in `_id` order; empty at the range's end.
  // Failed, with the store's text, when the walk broke: it is opened again
  // after the last record handed out.
  virtual Result<std::vector<Document>> Next() = 0;
  // Processes `slice` (counted as read; `last_id` its last identifier).
  virtual void Process(std::vector<Document> slice,
                       const std::string& last_id) = 0;
  // Waits for every record handed out, and takes the ones that failed.
  virtual std::vector<FailedRecord> TakeFailed() = 0;
  // One attempt more for `pending`, each read again by identifier; returns
  // the ones that failed again or were not handed out.
  virtual std::vector<FailedRecord> ProcessAgain(
      const std::vector<FailedRecord>& pending) = 0;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_SLICE_STRATEGY_H_
