/*
 * Builds one set of counters and histograms at the first StoreMetrics call and returns that same
 * set afterwards. Make fills the arrays by index, and StoreOpName turns each index into the `op`
 * label.
 */
#include "mongodb/store_metrics.h"

#include <string>

namespace prefer {
namespace {

StoreMetricSet* Make() {
  MetricRegistry& r = MetricRegistry::Global();
  auto* m = new StoreMetricSet{};
  // The index is cast straight to StoreOp, so array positions must match the enumerator values.
  for (std::size_t i = 0; i < m->store_ok.size(); ++i) {
    const std::string op(StoreOpName(static_cast<StoreOp>(i)));
    const char* help = "Store operations, by operation and outcome.";
    // Both outcomes share one metric name and differ in the `outcome` label, so summing over it
    // gives all runs of an operation.
    m->store_ok[i] = &r.GetCounter("prefer_node_store_operations_total", help,
                                   {{"op", op}, {"outcome", "ok"}});
    m->store_error[i] = &r.GetCounter("prefer_node_store_operations_total",
                                      help, {{"op", op}, {"outcome", "error"}});
  }
  for (std::size_t i = 0; i < m->store_seconds.size(); ++i) {
    m->store_seconds[i] = &r.GetHistogram(
        "prefer_node_store_operation_duration_seconds",
        "Duration of store operations, by operation.", LatencyBuckets(),
        {{"op", std::string(StoreOpName(static_cast<StoreOp>(i)))}});
  }
  return m;
}

}  // namespace

// The local static makes Make run once, even when threads race to the first call.
StoreMetricSet& StoreMetrics() {
  // Never destroyed: counted until the process ends.
  static StoreMetricSet* const metrics = Make();
  return *metrics;
}

std::string_view StoreOpName(StoreOp op) {
  switch (op) {
    case StoreOp::kFind:
      return "find";
    case StoreOp::kFindById:
      return "find_by_id";
    case StoreOp::kCountDocuments:
      return "count";
    case StoreOp::kSave:
      return "insert";
    case StoreOp::kUpdate:
      return "update";
    case StoreOp::kUpdateById:
      return "update_by_id";
    case StoreOp::kIterate:
      return "iterate";
    case StoreOp::kPing:
      return "ping";
    case StoreOp::kBulkWrite:
      return "bulk_write";
    case StoreOp::kNumOps:
      break;
  }
  // Reached for kNumOps and for values that match no enumerator.
  return "other";
}

}  // namespace prefer
