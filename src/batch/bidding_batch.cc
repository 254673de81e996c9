#include "batch/bidding_batch.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "common/value.h"
#include "next_node/next_node.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/stop_request.h"
#include "service/batch_driver.h"
#include "service/batch_metrics.h"
#include "service/batch_progress.h"
#include "service/collections.h"

namespace prefer {

Mutex* lock = nullptr;

namespace {

constexpr std::int64_t kDefaultPollMs = 10000;

class ActiveBatch {
 public:
  explicit ActiveBatch(BatchActivity& a) : a_(a) {
    MutexLock hold(&a_.mu);
    a_.running = true;
  }
  ~ActiveBatch() {
    {
      MutexLock hold(&a_.mu);
      a_.running = false;
    }
    a_.ended.SignalAll();
  }
  ActiveBatch(const ActiveBatch&) = delete;
  ActiveBatch& operator=(const ActiveBatch&) = delete;

 private:
  BatchActivity& a_;
};

std::string LastRecordText(const BatchOutcome& outcome) {
  return outcome.last_id.empty() ? "none" : outcome.last_id;
}

// One line per batch beside the designed ones, with what its records came to.
void LogBatchSummary(const std::string& range, const BatchOutcome& outcome,
                     std::chrono::steady_clock::duration took) {
  char duration[32];
  std::snprintf(duration, sizeof duration, "duration=%.3fs",
                std::chrono::duration<double>(took).count());
  Log({"batch summary", range, outcome.complete() ? "announced" : "abandoned",
       BatchProgressSnapshot().SummaryText(), duration});
}

// Seconds a readiness wait may last before the downstream stage counts as
// stalled; read at every check so an edit applies to a running wait.
std::chrono::seconds DownstreamWaitWarn() {
  return std::chrono::seconds(
      PositiveSettingInt(settings::kDownstreamWaitWarn));
}

// The readiness wait: polls until the downstream stage has recorded the range
// as indexed (or the node stops). A wait longer than "downstreamWaitWarn"
// draws a warning, repeated at most once per that many seconds; the wait
// itself goes on. The caller has put the status board in the wait.
void AwaitReadiness(BatchParts& parts, const std::string& payload,
                    const std::string& range, const std::string& lteid) {
  using Clock = std::chrono::steady_clock;
  BatchMetricSet& metrics = BatchMetrics();
  metrics.readiness_waiting.Set(1);
  const Clock::time_point notified = Clock::now();
  std::optional<Clock::time_point> warned;
  const Document ready{{"lteid", Value(lteid)},
                       {"dataprocess", Value(std::int32_t{9})}};
  for (;;) {
    if (!SleepUnlessStopped(parts.readiness_poll)) break;
    if (MongodbSim* main = parts.stores.main.get();
        main != nullptr &&
        main->Count(kProcessingIdsCollection, Value(ready)) > 0) {
      metrics.readiness_wait_seconds.Observe(
          std::chrono::duration<double>(Clock::now() - notified).count());
      break;
    }
    Log({payload, "es索引未生完，等待中。。。"});
    const Clock::time_point now = Clock::now();
    const std::chrono::seconds warn = DownstreamWaitWarn();
    if (now - notified >= warn && (!warned || now - *warned >= warn)) {
      warned = now;
      metrics.downstream_stalled.Set(1);
      Log({"downstream stage stalled: range", range,
           "not recorded as indexed after",
           std::chrono::duration_cast<std::chrono::seconds>(now - notified)
               .count(),
           "s"});
    }
  }
  metrics.readiness_waiting.Set(0);
  metrics.downstream_stalled.Set(0);
}

// Processed as designed; but a range that held nothing usually means the
// upstream sent its identifiers the wrong way round.
void WarnOfAnEmptyRange(const BatchOutcome& outcome, const std::string& range,
                        const std::string& gtid, const std::string& lteid) {
  if (outcome.end != BatchOutcome::End::kComplete ||
      !outcome.resumed_after.empty() || BatchProgressSnapshot().read != 0) {
    return;
  }
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::tolower(c));
    return t;
  };
  Log({"warning: range", range,
       lower(gtid) > lower(lteid)
           ? "is inverted (gtid after lteid) and held no record"
           : "held no record"});
}

// A range that was not wholly processed: stopped, or abandoned (failing,
// Invalid for the rule file and Unavailable for the store, with the reason).
// Nobody writes a readiness record for a range that was not announced, so
// the lock goes back at once.
Result<RangeEnd> EndUnannounced(BatchParts& parts, const BatchOutcome& outcome,
                                const std::string& range) {
  const bool stopped = outcome.end == BatchOutcome::End::kStopped;
  BatchMetrics().Abandoned(stopped ? AbandonReason::kStopped : outcome.reason);
  parts.status.BatchEnded("abandoned", NodeState::kIdle);
  if (stopped) {
    Log({"stopping: range", range,
         "not finished and not announced; last record handed out",
         LastRecordText(outcome)});
    return RangeEnd::kStopped;
  }
  Log({"range abandoned, not announced:", range, "last record reached",
       LastRecordText(outcome), "failed records", outcome.failed, "reason",
       AbandonReasonName(outcome.reason)});
  std::string why = std::string(AbandonReasonName(outcome.reason)) +
                    " failure; last record reached " + LastRecordText(outcome) +
                    ", failed records " + std::to_string(outcome.failed);
  if (outcome.reason == AbandonReason::kRuleFile) {
    return Status::Invalid(std::move(why));
  }
  return Status::Unavailable(std::move(why));
}

}  // namespace

std::chrono::milliseconds ReadinessPollInterval(const char* setting) {
  std::int64_t ms = kDefaultPollMs;
  if (setting != nullptr) {
    const std::string_view text(setting);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size() && v >= 0) ms = v;
  }
  return std::chrono::milliseconds(ms);
}

bool WaitForBatchEnd(BatchActivity& a, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  MutexLock hold(&a.mu);
  while (a.running) {
    if (!a.ended.WaitUntil(a.mu, deadline)) return !a.running;
  }
  return true;
}

Result<RangeEnd> RunBiddingRange(BatchParts& parts, const std::string& payload,
                                 const std::string& gtid,
                                 const std::string& lteid,
                                 const RangeResume* resume,
                                 const AnnounceRange& announce) {
  // A batch still queued when the node stops is not started.
  if (StopRequested()) return RangeEnd::kNotStarted;
  MutexLock hold(&parts.lock);
  if (StopRequested()) return RangeEnd::kNotStarted;
  ActiveBatch active(parts.activity);
  const std::string range = gtid + "-" + lteid;
  parts.status.BatchStarted(gtid, lteid);
  BatchMetrics().batches_started.Inc();
  const auto started = std::chrono::steady_clock::now();
  const BatchOutcome outcome =
      IncDataById(gtid, lteid, Lend(parts.stores), parts.tables, resume,
                  parts.shared);
  LogBatchSummary(range, outcome, std::chrono::steady_clock::now() - started);
  WarnOfAnEmptyRange(outcome, range, gtid, lteid);
  if (outcome.end != BatchOutcome::End::kComplete) {
    return EndUnannounced(parts, outcome, range);
  }
  // The range's lines are in the log file before the next node hears of it
  // (the log writes its lines in batches).
  FlushLog();
  // The announcement and the notification are recorded together, before the
  // notification goes out: a crash after the commit resumes the readiness
  // wait, and the outbox sends the notification again.
  const Notification done = RangeDoneNotification(gtid, lteid);
  const std::optional<UdpAddress> to = NextNodeAddress();
  if (!announce(done, to)) {
    BatchMetrics().Abandoned(AbandonReason::kStopped);
    parts.status.BatchEnded("abandoned", NodeState::kIdle);
    Log({"stopping: range", range,
         "processed but not announced, as its announcement could not be "
         "recorded; processed again at the next start"});
    return RangeEnd::kStopped;
  }
  if (to) sendNextNode(parts.outbox, done, *to);
  BatchMetrics().batches_finished.Inc();
  parts.status.BatchEnded("announced", NodeState::kWaitingDownstream);
  AwaitReadiness(parts, payload, range, lteid);
  parts.status.Idle();
  return StopRequested() ? RangeEnd::kWaitStopped : RangeEnd::kReady;
}

bool ResumeReadinessWait(BatchParts& parts, const std::string& payload,
                         const std::string& gtid, const std::string& lteid) {
  if (StopRequested()) return false;
  MutexLock hold(&parts.lock);
  ActiveBatch active(parts.activity);
  parts.status.BatchStarted(gtid, lteid);
  parts.status.WaitingDownstream();
  AwaitReadiness(parts, payload, gtid + "-" + lteid, lteid);
  parts.status.Idle();
  return !StopRequested();
}

}  // namespace prefer
