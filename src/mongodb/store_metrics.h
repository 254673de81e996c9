// The series of the store operations: each operation counted by outcome and
// timed. StoreMetrics() registers them in the process-wide registry at its
// first call (the main routine calls it at start-up, so a scrape shows every
// series from the start); any thread may then update them (a count without
// a lock, a duration under the histogram's short lock).
#ifndef PREFER_MONGODB_STORE_METRICS_H_
#define PREFER_MONGODB_STORE_METRICS_H_

#include <array>
#include <cstddef>
#include <string_view>

#include "platform/metrics.h"

namespace prefer {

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
  kNumOps      // how many operations there are, not an operation
};

// The operation's label value ("find", "update_by_id", ...).
std::string_view StoreOpName(StoreOp op);

struct StoreMetricSet {
  std::array<Counter*, static_cast<std::size_t>(StoreOp::kNumOps)> store_ok;
  std::array<Counter*, static_cast<std::size_t>(StoreOp::kNumOps)> store_error;
  std::array<Histogram*, static_cast<std::size_t>(StoreOp::kNumOps)>
      store_seconds;

  void Store(StoreOp op, bool ok, double seconds) {
    const auto i = static_cast<std::size_t>(op);
    (ok ? store_ok[i] : store_error[i])->Inc();
    store_seconds[i]->Observe(seconds);
  }
};

StoreMetricSet& StoreMetrics();

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_METRICS_H_
