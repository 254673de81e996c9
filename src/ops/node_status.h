// What the node is doing, for people and scripts: idle, processing a range,
// or waiting for the downstream stage, since when; the current range and its
// progress; the last range that ended, with its counts; how many "bidding"
// batches wait. The batch thread writes it a few times per batch (never per
// record: progress comes from the batch's own counters); the status endpoint
// reads it. The shell owns the process's one StatusBoard, set first at
// start-up (so that "idle since" counts from then); the rooms write
// to it through the free functions below. Any thread may call every
// function.
#ifndef PREFER_OPS_NODE_STATUS_H_
#define PREFER_OPS_NODE_STATUS_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/mutex.h"
#include "service/batch_progress.h"

namespace prefer {

enum class NodeState { kIdle, kProcessing, kWaitingDownstream };

class StatusBoard {
 public:
  StatusBoard() = default;
  StatusBoard(const StatusBoard&) = delete;
  StatusBoard& operator=(const StatusBoard&) = delete;

  // As the free functions below.
  void BatchQueued() EXCLUDES(mu_);
  void BatchStarted(const std::string& gtid, const std::string& lteid)
      EXCLUDES(mu_);
  // The processing seconds of the range that ended; nullopt when none ran.
  std::optional<double> BatchEnded(const std::string& outcome) EXCLUDES(mu_);
  void WaitingDownstream() EXCLUDES(mu_);
  void Idle() EXCLUDES(mu_);
  void SetJournalSection(std::function<std::string()> section) EXCLUDES(mu_);
  std::string ToJson() const EXCLUDES(mu_);
  // When the processing of the last range ended, Unix time; 0 before the
  // first.
  double LastRangeEndSeconds() const EXCLUDES(mu_);

 private:
  using Clock = std::chrono::system_clock;
  struct Range {
    std::string gtid, lteid;
    Clock::time_point started;
    // For the duration: the wall clock may be set while a range runs.
    std::chrono::steady_clock::time_point steady_started =
        std::chrono::steady_clock::now();
  };
  struct Ended {
    Range range;
    BatchCounts counts;
    std::string outcome;
    Clock::time_point ended;
  };

  mutable Mutex mu_;
  NodeState state_ GUARDED_BY(mu_) = NodeState::kIdle;
  Clock::time_point since_ GUARDED_BY(mu_) = Clock::now();
  std::optional<Range> current_ GUARDED_BY(mu_);
  std::optional<Ended> last_ GUARDED_BY(mu_);
  std::int64_t queued_ GUARDED_BY(mu_) = 0;
  // The "journal" member, given by the journal's own module.
  std::function<std::string()> journal_section_ GUARDED_BY(mu_);
};

// The process's board, which the free functions below write and read: set
// once by the start order, before any other thread runs. A write before it
// is set is a programming error: the process aborts.
void SetProcessStatusBoard(StatusBoard& board);

// A "bidding" batch was queued for the batch thread.
void StatusBatchQueued();
// The batch thread took a queued batch and starts processing its range.
void StatusBatchStarted(const std::string& gtid, const std::string& lteid);
// Processing ended; `outcome` is "announced" or "abandoned". The counts are
// taken from the batch's progress now.
void StatusBatchEnded(const std::string& outcome);
// The batch waits for the downstream stage's readiness record.
void StatusWaitingDownstream();
// The batch released the batch lock.
void StatusIdle();

// The series kept beside the status: when the processing of the last range
// ended ("prefer_node_last_range_end_time_seconds", Unix time, 0 while none
// has ended since start-up) and how long the processing of each range took
// ("prefer_node_batch_duration_seconds"). The first reads the process's
// board at each scrape (0 while none is set). Later calls change nothing.
void RegisterStatusMetrics();

// The "journal" member of the status: `section` gives a JSON object's text at
// each request (any thread). Set once at start-up.
void SetStatusJournalSection(std::function<std::string()> section);

// The status as a JSON object (see the README for its members).
std::string StatusJson();

}  // namespace prefer

#endif  // PREFER_OPS_NODE_STATUS_H_
