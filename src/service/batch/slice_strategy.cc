/*
 * Sorts failures by kind and turns record outcomes into batch counters. FailureOf labels one
 * exception, and ReasonFor reduces the labels of the records still failing to one reason. The two
 * Note functions log a record, then count it through CountOutcome.
 */
#include "service/batch/slice_strategy.h"

#include <new>
#include <system_error>

#include "platform/log.h"
#include "service/batch_progress.h"

namespace prefer {

AbandonReason FailureOf(const std::exception_ptr& failure) {
  try {
    // A null pointer throws nothing and falls through to the last return, kException.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return AbandonReason::kResources;
  } catch (const std::system_error&) {
    return AbandonReason::kResources;
  } catch (...) {
    return AbandonReason::kException;
  }
  return AbandonReason::kException;
}

AbandonReason ReasonFor(const std::vector<FailedRecord>& still_failing) {
  // An empty list also yields kStore.
  AbandonReason reason = AbandonReason::kStore;
  for (const FailedRecord& f : still_failing) {
    if (f.why == AbandonReason::kResources) return f.why;
    // A later kStore does not lower the reason: kStore, kException, kStore gives kException.
    if (f.why == AbandonReason::kException) reason = f.why;
  }
  return reason;
}

void CountOutcome(RecordOutcome outcome, std::int64_t score) {
  switch (outcome) {
    case RecordOutcome::kScored:
    case RecordOutcome::kScoredOnly:
      CountRecordScored(score);
      break;
    case RecordOutcome::kNoExtraction:
      CountRecordSkipped(SkipReason::kNoExtraction);
      break;
    case RecordOutcome::kDataging:
      CountRecordSkipped(SkipReason::kDataging);
      break;
    case RecordOutcome::kRepeatWithoutId:
      CountRecordSkipped(SkipReason::kRepeatWithoutId);
      break;
    case RecordOutcome::kFailed:
      CountRecordFailed();
      // Returns before CountRecordDone, so a record that fails once and is then scored counts as
      // one failure and one done.
      return;
  }
  CountRecordDone();
}

void NoteFailed(const std::string& id, const std::string& why) {
  Log({Value(id), "store error, record to be processed again:", Value(why)});
  CountOutcome(RecordOutcome::kFailed, 0);
}

void NoteGoneFromBidding(const std::string& id) {
  Log({"bidding中没有找到", Value(id)});
  CountOutcome(RecordOutcome::kNoExtraction, 0);
}

}  // namespace prefer
