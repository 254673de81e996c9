/*
 * Builds the set of batch metrics once per process and hands out the same instance from then on.
 * The first call of BatchMetrics() runs Make(), which gets each series from the global registry
 * and stores references or pointers to them in one heap object. Series split by reason sit in
 * arrays indexed by the enum value, so updating one is an array lookup with no search by label.
 * The enum order, the label tables and the array slots therefore have to agree.
 */
#include "service/batch_metrics.h"

#include <cstddef>
#include <iterator>

namespace prefer {
namespace {

// The initializer is positional: each entry binds to the BatchMetricSet member at the same place,
// so a member added or moved there needs the same change here. Neighbours of one type, such as two
// counters, would swap without a compile error. The two `{}` entries leave the by-reason arrays
// full of null pointers, which the loops below fill before the set is returned; Skipped() and
// Abandoned() dereference them unchecked.
BatchMetricSet* Make() {
  MetricRegistry& r = MetricRegistry::Global();
  // Registered in this order, so the exposition keeps its order of
  // families.
  auto* m = new BatchMetricSet{
      r.GetCounter("prefer_node_batches_started_total",
                   "Bidding batches started."),
      r.GetCounter("prefer_node_batches_finished_total",
                   "Bidding batches finished and announced to the next node."),
      {},
      r.GetCounter("prefer_node_records_read_total",
                   "Records read from announced ranges."),
      r.GetCounter("prefer_node_records_scored_total",
                   "Records scored and stored."),
      {},
      r.GetCounter(
          "prefer_node_records_failed_total",
          "Records whose processing failed on a store error (each attempt)."),
      r.GetHistogram("prefer_node_record_score",
                     "Scores of the records of ranges.",
                     {0, 50, 80, 90, 100, 110, 120, 150, 200}),
      r.GetCounter(
          "prefer_node_preferred_changes_total",
          "Changes of a group's preferred record (mark and log record)."),
      r.GetCounter("prefer_node_demotions_total",
                   "Demotion updates sent for duplicate groups."),
      r.GetHistogram("prefer_node_readiness_wait_seconds",
                     "Time from notifying the next node until the range was "
                     "recorded as indexed downstream.",
                     {1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}),
      r.GetGauge("prefer_node_readiness_waiting",
                 "1 while a batch waits for the downstream stage, else 0."),
      r.GetGauge("prefer_node_downstream_stalled",
                 "1 while a readiness wait has lasted longer than "
                 "downstreamWaitWarn."),
      r.GetGauge("prefer_node_batch_records_done",
                 "Records of the current batch whose processing has ended."),
      r.GetGauge("prefer_node_batch_records_read",
                 "Records of the current batch read so far."),
      r.GetHistogram("prefer_node_chunk_records",
                     "Records per chunk resolved as a set (storeBatching).",
                     {1, 10, 50, 100, 250, 500, 1000, 5000}),
      r.GetHistogram("prefer_node_chunk_commands",
                     "Store commands sent per chunk resolved as a set.",
                     {1, 2, 5, 10, 20, 50, 100, 200, 500}),
      r.GetHistogram("prefer_node_chunk_duration_seconds",
                     "Time to resolve one chunk as a set, reads to last "
                     "write.",
                     {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 60, 120}),
  };
  // One series per reason under a single family name: slot 1 is kStore and gets the label
  // reason="store".
  for (std::size_t i = 0; i < m->batches_abandoned.size(); ++i) {
    m->batches_abandoned[i] = &r.GetCounter(
        "prefer_node_batches_abandoned_total",
        "Bidding batches ended without being announced, by reason.",
        {{"reason", AbandonReasonName(static_cast<AbandonReason>(i))}});
  }
  // In the order of SkipReason, with one label for each value before kCount: the loop below
  // indexes this array up to that count, and no assertion checks the length.
  const char* skip[] = {"no_extraction", "dataging", "repeat_without_id"};
  for (std::size_t i = 0; i < m->records_skipped.size(); ++i) {
    m->records_skipped[i] =
        &r.GetCounter("prefer_node_records_skipped_total",
                      "Records not scored, by reason.", {{"reason", skip[i]}});
  }
  return m;
}

}  // namespace

// The text for kStopped, value 3, is "stopped"; kCount or a value beyond it gives "exception". The
// pointer is to a string literal and stays valid.
const char* AbandonReasonName(AbandonReason reason) {
  static constexpr const char* kNames[] = {
      "rule_file", "store", "invalid_ids", "stopped", "resources", "exception"};
  // Catches a reason added without a name, but not names listed in the wrong order.
  static_assert(std::size(kNames) ==
                static_cast<std::size_t>(AbandonReason::kCount));
  const auto i = static_cast<std::size_t>(reason);
  return i < std::size(kNames) ? kNames[i] : "exception";
}

// Initialization of the local static is thread-safe: threads that race on the first call wait
// until Make() has returned, so none sees a half-filled set.
BatchMetricSet& BatchMetrics() {
  // Never destroyed: counted until the process ends.
  static BatchMetricSet* const metrics = Make();
  return *metrics;
}

}  // namespace prefer
