// The series of the bidding batches: batches started, finished and
// abandoned (by reason), records read, scored, skipped (by reason) and
// failed, the scores, changes of preferred records and demotions, the
// readiness wait that ends a batch, and the progress of the current batch.
// BatchMetrics() registers them in the process-wide registry at its first
// call (the main routine calls it at start-up, so a scrape shows every
// series from the start); any thread may then update them without a lock.
#ifndef PREFER_SERVICE_BATCH_METRICS_H_
#define PREFER_SERVICE_BATCH_METRICS_H_

#include <array>
#include <cstddef>

#include "platform/metrics.h"

namespace prefer {

// Why a record of a range was not scored.
enum class SkipReason : std::size_t {
  kNoExtraction,     // "抽取表中没有找到数据"
  kDataging,         // "抽取表中dataging是1跳过"
  kRepeatWithoutId,  // "repeat=1并且repeat_id不存在，过滤掉"
  kCount
};

// Why a batch ended without being announced to the next node.
enum class AbandonReason : std::size_t {
  kRuleFile,    // the rule file could not be read or converted
  kStore,       // the store failed beyond the retry limit
  kInvalidIds,  // gtid or lteid were not record identifiers
  kStopped,     // the process was asked to stop during the batch
  kResources,   // memory or threads ran out (std::bad_alloc, or the
                // std::system_error of a thread that could not be made)
  kException,   // any other unexpected exception
  kCount
};

struct BatchMetricSet {
  Counter& batches_started;
  Counter& batches_finished;
  std::array<Counter*, static_cast<std::size_t>(AbandonReason::kCount)>
      batches_abandoned;
  Counter& records_read;
  Counter& records_scored;
  std::array<Counter*, static_cast<std::size_t>(SkipReason::kCount)>
      records_skipped;
  Counter& records_failed;
  Histogram& score;
  Counter& preferred_changes;
  Counter& demotions;
  Histogram& readiness_wait_seconds;
  Gauge& readiness_waiting;
  Gauge& downstream_stalled;
  Gauge& batch_records_done;
  Gauge& batch_records_read;
  // The set mode's chunks: records, store commands and seconds per chunk.
  Histogram& chunk_records;
  Histogram& chunk_commands;
  Histogram& chunk_duration_seconds;

  void Skipped(SkipReason r) {
    records_skipped[static_cast<std::size_t>(r)]->Inc();
  }
  void Abandoned(AbandonReason r) {
    batches_abandoned[static_cast<std::size_t>(r)]->Inc();
  }
};

BatchMetricSet& BatchMetrics();

// The `reason` label of an abandoned batch: "rule_file", "store",
// "invalid_ids", "stopped", "resources" or "exception".
const char* AbandonReasonName(AbandonReason reason);

}  // namespace prefer

#endif  // PREFER_SERVICE_BATCH_METRICS_H_
