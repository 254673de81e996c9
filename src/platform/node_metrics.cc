/*
 * Registers the node's metrics in the global registry and gathers them in a single NodeMetricSet.
 * The first NodeMetrics call runs Make, which adds the process gauges, builds the set and then
 * fills its arrays of labelled series; later calls return the same set. The set's methods index
 * those arrays by enum value, so the label lists here must follow the order of the enums in the
 * header.
 */
#include "platform/node_metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace prefer {
namespace {

constexpr const char* kPrefix = "prefer_node_";

// Callers pass the short name: "acks_sent_total" is exported as "prefer_node_acks_sent_total".
std::string Name(std::string_view n) { return kPrefix + std::string(n); }

Counter& C(std::string_view name, std::string_view help,
           const MetricLabels& labels = {}) {
  return MetricRegistry::Global().GetCounter(Name(name), help, labels);
}
Gauge& G(std::string_view name, std::string_view help) {
  return MetricRegistry::Global().GetGauge(Name(name), help);
}

// Entries of a /proc folder, without . and ..; -1 when it cannot be read.
double CountDirEntries(const char* path) {
  DIR* dir = ::opendir(path);
  if (dir == nullptr) return -1;
  double n = 0;
  // With descriptors 0, 1 and 2 open, the listing of /proc/self/fd also shows the one opendir
  // made: 4 entries are counted and 3 returned.
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;  // the folder's own descriptor, open while counting
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages_total = 0, pages_resident = 0;
  // The first two fields of statm are the total and resident sizes in pages: 2560 resident pages
  // of 4096 bytes give 10,485,760.
  if (!(statm >> pages_total >> pages_resident)) return -1;
  return static_cast<double>(pages_resident) *
         static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double Threads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Cuts off the 8 characters of "Threads:"; stod skips the white space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stod(line.substr(8));
  }
  return -1;
}

NodeMetricSet* Make() {
  MetricRegistry& r = MetricRegistry::Global();
  // Read once and captured by value below, so every scrape reports the same moment, that of
  // registration.
  const double start = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  r.AddGaugeFunction(Name("process_start_time_seconds"),
                     "Start time of the process since the Unix epoch.",
                     [start] { return start; });
  r.AddGaugeFunction(Name("process_resident_memory_bytes"),
                     "Resident memory of the process.", ResidentBytes);
  r.AddGaugeFunction(Name("process_open_fds"),
                     "Open file descriptors of the process.",
                     [] { return CountDirEntries("/proc/self/fd"); });
  r.AddGaugeFunction(Name("process_threads"), "Threads of the process.",
                     Threads);

  // The slots follow Frame: act 0 counts in slot 0, act 4 in slot 1, and any other code, such as
  // 7, in slot 2.
  const char* frames_help = "Frames received, by act code.";
  // Initializers match members by position, so swapping two counters would still compile but count
  // under the wrong names. The empty braces leave null pointers, which the loops below replace
  // before the set is returned.
  auto* m = new NodeMetricSet{
      {&C("frames_received_total", frames_help, {{"act", "0"}}),
       &C("frames_received_total", frames_help, {{"act", "4"}}),
       &C("frames_received_total", frames_help, {{"act", "other"}})},
      C("acks_sent_total", "Acknowledgements sent."),
      C("error_replies_sent_total", "Error replies sent."),
      C("next_node_frames_total",
        "Frames sent to the next node: notifications passed on and the "
        "node's own notifications of finished ranges."),
      C("send_failures_total",
        "Frames dropped after every send attempt failed."),
      C("udp_senders_refused_total",
        "Datagrams dropped because their sender is not allowed."),
      C("batches_started_total", "Bidding batches started."),
      C("batches_finished_total",
        "Bidding batches finished and announced to the next node."),
      {},
      C("records_read_total", "Records read from announced ranges."),
      C("records_scored_total", "Records scored and stored."),
      {},
      C("records_failed_total",
        "Records whose processing failed on a store error (each attempt)."),
      r.GetHistogram(Name("record_score"), "Scores of the records of ranges.",
                     {0, 50, 80, 90, 100, 110, 120, 150, 200}),
      C("preferred_changes_total",
        "Changes of a group's preferred record (mark and log record)."),
      C("demotions_total", "Demotion updates sent for duplicate groups."),
      {},
      {},
      {},
      r.GetHistogram(Name("readiness_wait_seconds"),
                     "Time from notifying the next node until the range was "
                     "recorded as indexed downstream.",
                     {1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600}),
      G("readiness_waiting",
        "1 while a batch waits for the downstream stage, else 0."),
      G("downstream_stalled",
        "1 while a readiness wait has lasted longer than downstreamWaitWarn."),
      G("batch_records_done",
        "Records of the current batch whose processing has ended."),
      G("batch_records_read", "Records of the current batch read so far."),
  };
  // In the order of AbandonReason: kStore is 1 and gets "store". The loop bound comes from the
  // enum's kCount, so a new reason needs a name here too, or the loop reads past this list.
  const char* abandon[] = {"rule_file", "store", "invalid_ids", "stopped"};
  for (std::size_t i = 0; i < m->batches_abandoned.size(); ++i) {
    m->batches_abandoned[i] =
        &C("batches_abandoned_total",
           "Bidding batches ended without being announced, by reason.",
           {{"reason", abandon[i]}});
  }
  // In the order of SkipReason, under the same rule: kRepeatWithoutId is 2 and gets
  // "repeat_without_id".
  const char* skip[] = {"no_extraction", "dataging", "repeat_without_id"};
  for (std::size_t i = 0; i < m->records_skipped.size(); ++i) {
    m->records_skipped[i] =
        &C("records_skipped_total", "Records not scored, by reason.",
           {{"reason", skip[i]}});
  }
  // Each of the 9 operations gets an "ok" and an "error" series, 18 in all, so an error count of 0
  // shows before the first failure.
  for (std::size_t i = 0; i < m->store_ok.size(); ++i) {
    const std::string op(StoreOpName(static_cast<StoreOp>(i)));
    const char* help = "Store operations, by operation and outcome.";
    m->store_ok[i] =
        &C("store_operations_total", help, {{"op", op}, {"outcome", "ok"}});
    m->store_error[i] =
        &C("store_operations_total", help, {{"op", op}, {"outcome", "error"}});
  }
  // There is no outcome label here because Store records the duration of failed operations in the
  // same histogram.
  for (std::size_t i = 0; i < m->store_seconds.size(); ++i) {
    m->store_seconds[i] = &r.GetHistogram(
        Name("store_operation_duration_seconds"),
        "Duration of store operations, by operation.", LatencyBuckets(),
        {{"op", std::string(StoreOpName(static_cast<StoreOp>(i)))}});
  }
  return m;
}

}  // namespace

// Initialization of the static runs Make in one thread while other first callers wait, so none of
// them sees a set with unfilled arrays.
NodeMetricSet& NodeMetrics() {
  // Never destroyed: counted until the process ends.
  static NodeMetricSet* const metrics = Make();
  return *metrics;
}

// These texts become the "op" label values. They must differ, since two operations with the same
// text would share one series.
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
    // Leaves the switch like an out-of-range value does and ends as "other". Without a default
    // case, compilers can warn about an operation that has no name here.
    case StoreOp::kNumOps:
      break;
  }
  return "other";
}

}  // namespace prefer
