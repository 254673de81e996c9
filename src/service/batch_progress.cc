/*
 * Counts what becomes of a batch's records in one lazily created set of atomics, and passes the
 * same events to the metrics. Workers add to the counters while BatchProgressSnapshot copies them
 * one at a time, so a snapshot taken mid-batch can mix slightly different moments.
 * StartBatchProgress has to run before the batch's first count and before NoteBatchResumedAfter,
 * whose value it clears.
 */
#include "service/batch_progress.h"

#include <atomic>

#include "platform/mutex.h"

namespace prefer {
namespace {

struct Progress {
  std::atomic<std::int64_t> read{0}, scored{0}, failed{0}, changes{0}, done{0};
  std::atomic<std::int64_t>
      skipped[static_cast<std::size_t>(SkipReason::kCount)]{};
  Mutex mu;
  std::string resumed_after GUARDED_BY(mu);
};

Progress& Current() {
  // Never deleted, so a thread still counting while the process exits does not touch a destroyed
  // object.
  static Progress* const progress = new Progress();
  return *progress;
}

void Add(std::atomic<std::int64_t>& n) {
  // Relaxed order loses no increment but promises nothing between counters: a reader may see done
  // move before scored.
  n.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void StartBatchProgress() {
  Progress& p = Current();
  for (auto* n : {&p.read, &p.scored, &p.failed, &p.changes, &p.done}) {
    n->store(0, std::memory_order_relaxed);
  }
  for (auto& n : p.skipped) n.store(0, std::memory_order_relaxed);
  {
    MutexLock hold(&p.mu);
    p.resumed_after.clear();
  }
  // Only these two restart with the batch; the other metrics updated here are not reset and run on
  // across batches.
  BatchMetrics().batch_records_read.Set(0);
  BatchMetrics().batch_records_done.Set(0);
}

void CountRecordRead() {
  Add(Current().read);
  BatchMetrics().records_read.Inc();
  BatchMetrics().batch_records_read.Add(1);
}

void CountRecordScored(std::int64_t score) {
  Add(Current().scored);
  BatchMetrics().records_scored.Inc();
  BatchMetrics().score.Observe(static_cast<double>(score));
}

void CountRecordSkipped(SkipReason reason) {
  // The reason is the array index, so kCount itself must not be passed.
  Add(Current().skipped[static_cast<std::size_t>(reason)]);
  BatchMetrics().Skipped(reason);
}

void CountRecordFailed() {
  Add(Current().failed);
  BatchMetrics().records_failed.Inc();
}

void CountRecordDone() {
  Add(Current().done);
  BatchMetrics().batch_records_done.Add(1);
}

void CountPreferredChange() {
  Add(Current().changes);
  BatchMetrics().preferred_changes.Inc();
}

void CountDemotions(std::int64_t updates) {
  // Goes to the metrics only, and must not be negative: the unsigned cast would turn -1 into a
  // huge increment.
  BatchMetrics().demotions.Inc(static_cast<std::uint64_t>(updates));
}

void NoteBatchResumedAfter(const std::string& id) {
  Progress& p = Current();
  MutexLock hold(&p.mu);
  p.resumed_after = id;
}

BatchCounts BatchProgressSnapshot() {
  Progress& p = Current();
  auto get = [](const std::atomic<std::int64_t>& n) {
    return n.load(std::memory_order_relaxed);
  };
  BatchCounts c;
  c.read = get(p.read);
  c.scored = get(p.scored);
  // The literal indices rely on SkipReason's numeric values; reordering the enum would put counts
  // under the wrong names.
  c.skipped_no_extraction = get(p.skipped[0]);
  c.skipped_dataging = get(p.skipped[1]);
  c.skipped_repeat_without_id = get(p.skipped[2]);
  c.failed = get(p.failed);
  c.preferred_changes = get(p.changes);
  c.done = get(p.done);
  MutexLock hold(&p.mu);
  c.resumed_after = p.resumed_after;
  return c;
}

std::string BatchCounts::SummaryText() const {
  return "read=" + std::to_string(read) + " scored=" + std::to_string(scored) +
         " skipped_no_extraction=" + std::to_string(skipped_no_extraction) +
         " skipped_dataging=" + std::to_string(skipped_dataging) +
         " skipped_repeat_without_id=" +
         std::to_string(skipped_repeat_without_id) +
         " failed=" + std::to_string(failed) +
         " preferred_changes=" + std::to_string(preferred_changes);
}

}  // namespace prefer
