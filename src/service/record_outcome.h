// What became of one record of a batch. A record that failed is processed
// again later; every other outcome is final for its batch. Plain values; any
// thread.
#ifndef PREFER_SERVICE_RECORD_OUTCOME_H_
#define PREFER_SERVICE_RECORD_OUTCOME_H_

namespace prefer {

enum class RecordOutcome {
  kScored,           // scored, and its duplicate group resolved
  kScoredOnly,       // scored -1: stored, no preference step
  kNoExtraction,     // skipped: no extraction result
  kDataging,         // skipped: the extraction result has dataging 1
  kRepeatWithoutId,  // skipped: repeat 1 without repeat_id
  kFailed,           // a store read or write failed; to be processed again
};

}  // namespace prefer

#endif  // PREFER_SERVICE_RECORD_OUTCOME_H_
