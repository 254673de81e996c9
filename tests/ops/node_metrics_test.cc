// The node's metric set as registered at start-up: every series carries the
// node's prefix, the exposition parses, and its families keep the one order
// they are written in, though several modules keep them.
#include "ops/node_metrics.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "metrics_parse.h"
#include "mongodb/store_metrics.h"
#include "ops/node_status.h"
#include "platform/metrics.h"

namespace prefer {
namespace {

// The board the status series read, as long as the test runs.
const StatusBoard& Board() {
  static const StatusBoard* const board = new StatusBoard;
  return *board;
}

using ::prefer::testing::ParseExposition;

TEST(NodeMetricsTest, TheNodeMetricSetParses) {
  RegisterNodeMetrics(Board());
  StoreMetrics().Store(StoreOp::kFind, true, 0.002);
  std::string error;
  auto samples = ParseExposition(MetricRegistry::Global().Exposition(), &error);
  ASSERT_TRUE(samples) << error;
  EXPECT_EQ(
      samples->at(
          "prefer_node_store_operations_total{op=\"find\",outcome=\"ok\"}"),
      1);
  for (const auto& [name, value] : *samples) {
    EXPECT_EQ(name.rfind("prefer_node_", 0), 0u) << name;
  }
}

// The families are kept by several modules; registering them from one place
// keeps the exposition in one order, counters, then gauges, then histograms.
TEST(NodeMetricsTest, FamiliesComeInTheirFixedOrder) {
  RegisterNodeMetrics(Board());
  RegisterNodeMetrics(Board());  // a second call adds nothing
  std::istringstream text(MetricRegistry::Global().Exposition());
  std::vector<std::string> types;
  for (std::string line; std::getline(text, line);) {
    if (line.rfind("# TYPE ", 0) == 0) types.push_back(line.substr(7));
  }
  const std::vector<std::string> expected = {
      "prefer_node_process_cpu_seconds_total counter",
      "prefer_node_frames_received_total counter",
      "prefer_node_acks_sent_total counter",
      "prefer_node_error_replies_sent_total counter",
      "prefer_node_next_node_frames_total counter",
      "prefer_node_send_failures_total counter",
      "prefer_node_udp_senders_refused_total counter",
      "prefer_node_batches_started_total counter",
      "prefer_node_batches_finished_total counter",
      "prefer_node_records_read_total counter",
      "prefer_node_records_scored_total counter",
      "prefer_node_records_failed_total counter",
      "prefer_node_preferred_changes_total counter",
      "prefer_node_demotions_total counter",
      "prefer_node_batches_abandoned_total counter",
      "prefer_node_records_skipped_total counter",
      "prefer_node_store_operations_total counter",
      "prefer_node_process_start_time_seconds gauge",
      "prefer_node_process_resident_memory_bytes gauge",
      "prefer_node_process_open_fds gauge",
      "prefer_node_process_threads gauge",
      "prefer_node_readiness_waiting gauge",
      "prefer_node_downstream_stalled gauge",
      "prefer_node_batch_records_done gauge",
      "prefer_node_batch_records_read gauge",
      "prefer_node_last_range_end_time_seconds gauge",
      "prefer_node_record_score histogram",
      "prefer_node_readiness_wait_seconds histogram",
      "prefer_node_chunk_records histogram",
      "prefer_node_chunk_commands histogram",
      "prefer_node_chunk_duration_seconds histogram",
      "prefer_node_store_operation_duration_seconds histogram",
      "prefer_node_batch_duration_seconds histogram",
  };
  EXPECT_EQ(types, expected);
}

}  // namespace
}  // namespace prefer
