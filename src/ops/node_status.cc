/*
 * Turns the batch thread's calls into a state, a current range and a last range, kept under one
 * mutex, and renders them as JSON. A range passes through BatchQueued, BatchStarted and
 * BatchEnded; one that then waits downstream stays current until Idle clears it. Its processing
 * time goes to a histogram, while a gauge reads the last end back from the board. A scrape holds
 * the registry's lock when it takes the board's, so BatchEnded lets go of the board before it
 * touches the histogram.
 */
#include "ops/node_status.h"

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/config.h"
#include "platform/metrics.h"
#include "platform/mutex.h"
#include "platform/time_text.h"

namespace prefer {
namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::ordered_json;

// UTC, to the second: "2024-05-01T13:45:07Z".
std::string Iso(Clock::time_point t) {
  return UtcSecondsText(Clock::to_time_t(t));
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

const char* StateName(NodeState s) {
  switch (s) {
    case NodeState::kIdle:
      return "idle";
    case NodeState::kProcessing:
      return "processing";
    case NodeState::kWaitingDownstream:
      return "waiting_downstream";
  }
  // Reached only by a value outside the enumerators; it gives every path a return.
  return "idle";
}

Json CountsJson(const BatchCounts& c) {
  return Json{
      {"read", c.read},
      {"scored", c.scored},
      {"skipped", Json{{"no_extraction", c.skipped_no_extraction},
                       {"dataging", c.skipped_dataging},
                       {"repeat_without_id", c.skipped_repeat_without_id}}},
      {"failed", c.failed},
      {"preferred_changes", c.preferred_changes},
      {"done", c.done},
      {"resumed_after", c.resumed_after}};
}

Json ConfigJson(const std::string& name) {
  const ConfigSource src = ConfigFile::Named(name).Source();
  // A source without a path shows as null in the status, with no load time.
  if (src.path.empty()) return nullptr;
  return Json{{"path", src.path.string()}, {"loaded", Iso(src.loaded)}};
}

Histogram& BatchDuration() {
  // The static registers the histogram on the first call, from whichever thread, and later calls
  // return the same one. The bounds are in seconds: a range of 45 s is above 30 and first counted
  // under 60.
  static Histogram& h = MetricRegistry::Global().GetHistogram(
      "prefer_node_batch_duration_seconds",
      "Time from the start of a range's processing until it was announced or "
      "abandoned (the readiness wait not included).",
      {0.1, 0.5, 1, 5, 10, 30, 60, 120, 300, 600, 1800, 3600});
  return h;
}

}  // namespace

void StatusBoard::BatchQueued() {
  MutexLock lock(&mu_);
  ++queued_;
}

void StatusBoard::BatchStarted(const std::string& gtid,
                               const std::string& lteid) {
  MutexLock lock(&mu_);
  // Keeps the count from going below zero when a start comes without a matching BatchQueued.
  if (queued_ > 0) --queued_;
  state_ = NodeState::kProcessing;
  since_ = Clock::now();
  // Shares `since_`, so the state and the range begin at the same instant; the steady start is
  // filled in by its own default.
  current_ = Range{gtid, lteid, since_};
}

void StatusBoard::WaitingDownstream() {
  MutexLock lock(&mu_);
  state_ = NodeState::kWaitingDownstream;
  since_ = Clock::now();
}

std::optional<double> StatusBoard::EndRange(const std::string& outcome) {
  const BatchCounts counts = BatchProgressSnapshot();
  MutexLock lock(&mu_);
  // No range was started, so `last_` stays as it was and BatchEnded observes no duration.
  if (!current_) return std::nullopt;
  // Copies the range and leaves `current_` set, so a range waiting downstream shows as both
  // "current" and "last".
  last_ = Ended{*current_, counts, outcome, Clock::now()};
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       current_->steady_started)
      .count();
}

void StatusBoard::BatchEnded(const std::string& outcome, NodeState next) {
  // Outside the board's lock: a scrape takes the registry's lock, then the
  // board's (for the last range's end).
  if (const std::optional<double> seconds = EndRange(outcome)) {
    BatchDuration().Observe(*seconds);
  }
  // Every state but kIdle is taken as waiting downstream.
  if (next == NodeState::kIdle) {
    Idle();
  } else {
    WaitingDownstream();
  }
}

void StatusBoard::Idle() {
  MutexLock lock(&mu_);
  state_ = NodeState::kIdle;
  since_ = Clock::now();
  current_.reset();
}

void StatusBoard::SetJournalSection(std::function<std::string()> section) {
  MutexLock lock(&mu_);
  journal_section_ = std::move(section);
}

double StatusBoard::LastRangeEndSeconds() const {
  MutexLock lock(&mu_);
  return last_ ? Seconds(last_->ended.time_since_epoch()) : 0.0;
}

std::string StatusBoard::ToJson() const {
  Json out;
  std::function<std::string()> section;
  {
    MutexLock lock(&mu_);
    // One reading of the clock for both running durations, so they agree within a reply.
    const Clock::time_point now = Clock::now();
    out["state"] = StateName(state_);
    out["since"] = Iso(since_);
    out["state_seconds"] = Seconds(now - since_);
    if (current_) {
      out["current"] = Json{{"gtid", current_->gtid},
                                      {"lteid", current_->lteid},
                                      {"started", Iso(current_->started)},
                                      {"seconds", Seconds(now - current_->started)}};
      // Live progress is shown during processing only; once the range has ended, its counts are
      // the copy under "last".
      if (state_ == NodeState::kProcessing) {
        out["current"]["progress"] = CountsJson(BatchProgressSnapshot());
      }
    } else {
      out["current"] = nullptr;
    }
    if (last_) {
      out["last"] = Json{
          {"gtid", last_->range.gtid},
          {"lteid", last_->range.lteid},
          {"outcome", last_->outcome},
          {"started", Iso(last_->range.started)},
          {"ended", Iso(last_->ended)},
          {"duration_seconds", Seconds(last_->ended - last_->range.started)},
          {"counts", CountsJson(last_->counts)}};
    } else {
      out["last"] = nullptr;
    }
    out["queued_batches"] = queued_;
    // Copied under the lock and called after it is released, so a slow section does not hold up
    // the batch thread's updates.
    section = journal_section_;
  }
  out["config"] = Json{{"main", ConfigJson("config")},
                                 {"rules", ConfigJson("rule.yaml")}};
  // Outside the board's lock: the section reads the journal.
  if (section) out["journal"] = Json::parse(section(), nullptr, false);
  return out.dump();
}

void RegisterStatusMetrics(const StatusBoard& board) {
  // Once: a second registration would add a second reader of the gauge.
  static const bool registered = [&board] {
    // Its age tells whether the chain moves, also when no range has come
    // in for a long time (the counters then stand still and say nothing).
    MetricRegistry::Global().AddGaugeFunction(
        "prefer_node_last_range_end_time_seconds",
        "When the processing of the last range ended, Unix time (0 before "
        "the first since start-up).",
        [&board] { return board.LastRangeEndSeconds(); });
    // Registers the histogram now, so it is exposed before the first range ends.
    BatchDuration();
    return true;
  }();
  (void)registered;
}

}  // namespace prefer
