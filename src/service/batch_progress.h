// The counts of the running batch: what its records came to, counted by the
// workers as they end, read at any time by the status endpoint and written
// into the batch's summary line. Batches run one at a time, so one
// process-wide set serves; StartBatchProgress resets it. Every count goes to
// the process's metrics as well. Any thread may call every function; updates
// are relaxed atomics, never a lock (the resume point, set once per batch,
// has a lock of its own).
#ifndef PREFER_SERVICE_BATCH_PROGRESS_H_
#define PREFER_SERVICE_BATCH_PROGRESS_H_

#include <cstdint>
#include <string>

#include "service/batch_metrics.h"

namespace prefer {

struct BatchCounts {
  std::int64_t read = 0;
  std::int64_t scored = 0;
  std::int64_t skipped_no_extraction = 0;
  std::int64_t skipped_dataging = 0;
  std::int64_t skipped_repeat_without_id = 0;
  std::int64_t failed = 0;
  std::int64_t preferred_changes = 0;
  std::int64_t done = 0;  // records whose processing has ended, any way
  // The set mode's resume point the batch started after: the counts are of
  // the records after it. "" when the batch started at the range's
  // beginning.
  std::string resumed_after;

  // "read=N scored=N ..." for the batch's summary line.
  std::string SummaryText() const;
};

void StartBatchProgress();
void CountRecordRead();
void CountRecordScored(std::int64_t score);
void CountRecordSkipped(SkipReason reason);
void CountRecordFailed();
// A record whose processing ended (scored, skipped or failed for good).
void CountRecordDone();
void CountPreferredChange();
void CountDemotions(std::int64_t updates);
// The running batch started after `id` (range_resume.h).
void NoteBatchResumedAfter(const std::string& id);

BatchCounts BatchProgressSnapshot();

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_PROGRESS_H_
