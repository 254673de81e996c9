// What became of one record of a batch, and the result of a step that may
// fail on a store error. A record that failed is processed again later; every
// other outcome is final for its batch. Plain values; any thread.
#ifndef PREFER_SERVICE_RECORD_OUTCOME_H_
#define PREFER_SERVICE_RECORD_OUTCOME_H_

#include <string>
#include <utility>

namespace prefer {

enum class RecordOutcome {
  kScored,            // scored, and its duplicate group resolved
  kScoredOnly,        // scored -1: stored, no preference step
  kNoExtraction,      // skipped: no extraction result
  kDataging,          // skipped: the extraction result has dataging 1
  kRepeatWithoutId,   // skipped: repeat 1 without repeat_id
  kFailed,            // a store read or write failed; to be processed again
};

// Ok, or failed with the store's error text.
struct StepResult {
  bool ok = true;
  std::string error;

  static StepResult Failed(std::string text) {
    return StepResult{false, std::move(text)};
  }
  // Keeps the first failure of several steps.
  void Merge(const StepResult& other) {
    if (ok && !other.ok) *this = other;
  }
};

}  // namespace prefer

#endif  // PREFER_SERVICE_RECORD_OUTCOME_H_
