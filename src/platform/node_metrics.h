// Every metric the node exports, in one place so that the list in the README
// and the exposition cannot drift apart. All names share the prefix
// "prefer_node_"; counters end in "_total", durations are in seconds.
// NodeMetrics() registers everything at its first call (the main routine
// calls it at start-up, so a scrape shows every series from the start) and
// may then be used from any thread; updates never take a lock.
#ifndef PREFER_PLATFORM_NODE_METRICS_H_
#define PREFER_PLATFORM_NODE_METRICS_H_

#include <array>
#include <cstddef>
#include <string_view>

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
  kCount
};

// The store operations that are timed and counted.
enum class StoreOp : std::size_t {
  kFind,
  kFindById,
  kCountDocuments,
  kSave,
  kUpdate,
  kUpdateById,
  kIterate,  // one fetch of a batch walk's cursor
  kPing,
  kBulkWrite,  // one ordered bulk write of several updates
  kNumOps  // how many operations there are, not an operation
};

struct NodeMetricSet {
  std::array<Counter*, 3> frames_received;  // act 0, act 4, other
  Counter& acks_sent;
  Counter& error_replies_sent;
  Counter& next_node_frames;  // passed-on frames and own notifications
  Counter& send_failures;     // sends dropped after every attempt
  Counter& senders_refused;   // frames dropped by the sender allowlist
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
  std::array<Counter*, static_cast<std::size_t>(StoreOp::kNumOps)> store_ok;
  std::array<Counter*, static_cast<std::size_t>(StoreOp::kNumOps)> store_error;
  std::array<Histogram*, static_cast<std::size_t>(StoreOp::kNumOps)>
      store_seconds;
  Histogram& readiness_wait_seconds;
  Gauge& readiness_waiting;
  Gauge& downstream_stalled;
  Gauge& batch_records_done;
  Gauge& batch_records_read;

  void Frame(int act) {
    frames_received[act == 0 ? 0 : act == 4 ? 1 : 2]->Inc();
  }
  void Skipped(SkipReason r) {
    records_skipped[static_cast<std::size_t>(r)]->Inc();
  }
  void Abandoned(AbandonReason r) {
    batches_abandoned[static_cast<std::size_t>(r)]->Inc();
  }
  void Store(StoreOp op, bool ok, double seconds) {
    const auto i = static_cast<std::size_t>(op);
    (ok ? store_ok[i] : store_error[i])->Inc();
    store_seconds[i]->Observe(seconds);
  }
};

NodeMetricSet& NodeMetrics();

std::string_view StoreOpName(StoreOp op);

}  // namespace prefer

#endif  // PREFER_PLATFORM_NODE_METRICS_H_
