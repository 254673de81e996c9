// What the node is doing, for people and scripts: idle, processing a range,
// or waiting for the downstream stage, since when; the current range and its
// progress; the last range that ended, with its counts; how many "bidding"
// batches wait. The batch thread writes it a few times per batch (never per
// record: progress comes from the batch's own counters); the status endpoint
// reads it. The Node (node/node.h) owns the process's one StatusBoard, made
// first at start-up (so that "idle since" counts from then), and hands it by
// reference to the rooms that write to it. Any thread may call every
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

  // A "bidding" batch was queued for the batch thread.
  void BatchQueued() EXCLUDES(mu_);
  // The batch thread took a queued batch and starts processing its range.
  void BatchStarted(const std::string& gtid, const std::string& lteid)
      EXCLUDES(mu_);
  // Processing ended; `outcome` is "announced" or "abandoned". The counts
  // are taken from the batch's progress now, and the processing time goes
  // to "prefer_node_batch_duration_seconds". The node is then in `next`: it
  // waits for the downstream stage (an announced range) or is idle (as
  // after Idle).
  void BatchEnded(const std::string& outcome, NodeState next) EXCLUDES(mu_);
  // The batch waits for the downstream stage's readiness record.
  void WaitingDownstream() EXCLUDES(mu_);
  // The batch released the batch lock.
  void Idle() EXCLUDES(mu_);
  // The "journal" member of the status: `section` gives a JSON object's text
  // at each request (any thread). Set once at start-up.
  void SetJournalSection(std::function<std::string()> section) EXCLUDES(mu_);
  // The status as a JSON object (see the README for its members).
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
  // The processing seconds of the range that ended; nullopt when none ran.
  std::optional<double> EndRange(const std::string& outcome) EXCLUDES(mu_);
  // The "journal" member, given by the journal's own module.
  std::function<std::string()> journal_section_ GUARDED_BY(mu_);
};

// The series kept beside the status: when the processing of the last range
// ended ("prefer_node_last_range_end_time_seconds", Unix time, 0 while none
// has ended since start-up) and how long the processing of each range took
// ("prefer_node_batch_duration_seconds"). The first reads `board` at each
// scrape, which must outlive every scrape (the Node stops its HTTP endpoint
// before the board goes). Later calls change nothing.
void RegisterStatusMetrics(const StatusBoard& board);

}  // namespace prefer

#endif  // PREFER_OPS_NODE_STATUS_H_
