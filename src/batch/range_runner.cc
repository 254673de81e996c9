#include "batch/range_runner.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "batch/bidding_batch.h"
#include "platform/backoff.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/stop_request.h"
#include "platform/thread_top.h"
#include "service/range_resume.h"

namespace prefer {

namespace {

constexpr std::chrono::milliseconds kRetryPauseCap{10 * 60 * 1000};
// Longest sleep between looks at the journal when nothing is due; a new
// range wakes the thread at once.
constexpr std::chrono::milliseconds kIdleLook{1000};

// The pause before the `attempts`-th run of a retrying range is repeated.
std::int64_t RetryPauseMs(std::int64_t attempts) {
  const std::chrono::seconds first(
      PositiveSettingInt(settings::kRangeRetryPause));
  return DoublingPause(first, attempts, kRetryPauseCap).count();
}

// A range's state write, tried until the journal records it: the runner
// keeps the outcome in memory meanwhile and starts nothing else, so a full
// disk or a failing file never makes it run (or announce) a range again. The
// pause doubles from half a second up to 30 s; one line when the writes
// start failing and one when a write succeeds again. False when a stop came
// first (the journal then still holds the earlier state).
constexpr std::chrono::milliseconds kFirstWritePause{500};
constexpr std::chrono::milliseconds kLongestWritePause{30000};

bool RetryUntilRecorded(const std::string& range, const char* what,
            const std::function<Status()>& write) {
  for (int attempt = 1;; ++attempt) {
    const Status s = write();
    if (s.ok()) {
      if (attempt > 1) {
        Log({"journal:", what, "of range", range, "recorded after", attempt,
             "attempts"});
      }
      return true;
    }
    if (attempt == 1) {
      Log({"journal: cannot record", what, "of range", range + ":",
           s.message() + ";",
           "the outcome is kept and the write tried again"});
    }
    if (!SleepUnlessStopped(
            DoublingPause(kFirstWritePause, attempt, kLongestWritePause))) {
      return false;
    }
  }
}

// Ranges announced before the restart: their readiness wait goes on.
void ResumeAnnounced(Journal& journal, BatchParts& batch) {
  Result<std::vector<RangeEntry>> announced =
      journal.RangesIn(RangeState::kAnnounced);
  if (!announced.ok()) {
    Log({"journal: cannot read announced ranges:",
         announced.status().message()});
    return;
  }
  for (const RangeEntry& e : *announced) {
    if (e.gtid.empty() || e.lteid.empty()) continue;
    const std::string& gtid = e.gtid;
    const std::string& lteid = e.lteid;
    Log({"journal: range", gtid + "-" + lteid,
         "was announced before the restart: readiness wait resumed"});
    if (!ResumeReadinessWait(batch, e.payload, gtid, lteid)) return;
    if (!RetryUntilRecorded(gtid + "-" + lteid, "the end", [&journal, &e] {
          return journal.SetRangeState(e.seq, RangeState::kDone,
                                       JournalNowMs());
        })) {
      return;
    }
  }
}

void RunOne(Journal& journal, BatchParts& batch, const RangeEntry& e) {
  // Empty in a row of an older journal whose key had no bounds.
  if (e.gtid.empty() || e.lteid.empty()) {
    RetryUntilRecorded(e.key, "the end", [&journal, &e] {
      return journal.SetRangeState(e.seq, RangeState::kDone, JournalNowMs(),
                                   "key is not gtid-lteid-stype");
    });
    return;
  }
  const std::string& gtid = e.gtid;
  const std::string& lteid = e.lteid;
  const std::string range = gtid + "-" + lteid;
  if (e.state == RangeState::kRetrying) {
    Log({"journal: range", range, "tried again, attempt", e.attempts + 1});
  } else if (e.state == RangeState::kProcessing) {
    Log({"journal: range", range,
         "was cut short before the restart: processed again"});
  }
  if (!RetryUntilRecorded(range, "the start", [&journal, &e] {
        return journal.StartRange(e.seq, JournalNowMs());
      })) {
    return;
  }
  // A range resolved a chunk at a time continues after its last finished
  // chunk; the journal keeps each new point.
  const RangeResume resume{
      e.resume_after, [&journal, &e](const std::string& after) {
        return journal.SetRangeResume(e.seq, after, JournalNowMs());
      }};
  // The announcement is recorded with the range's notification.
  const AnnounceRange announce = [&batch, &e, &range](
                                     const Notification& n,
                                     const std::optional<UdpAddress>& to) {
    return RetryUntilRecorded(range, "the announcement", [&] {
      return batch.outbox.RecordAnnouncement(e.seq, n, to);
    });
  };
  const Result<RangeEnd> end =
      RunBiddingRange(batch, e.payload, gtid, lteid, &resume, announce);
  if (!end.ok()) {
    // Abandoned: kept, and tried again after a pause.
    const std::string& why = end.status().message();
    const std::int64_t pause = RetryPauseMs(e.attempts + 1);
    if (!RetryUntilRecorded(range, "the end", [&journal, &e, &why, pause] {
          return journal.SetRangeState(e.seq, RangeState::kRetrying,
                                       JournalNowMs(), why,
                                       JournalNowMs() + pause);
        })) {
      return;
    }
    Log({"journal: range", range, "kept; tried again in", pause / 1000,
         "s, after the ranges queued behind it"});
    return;
  }
  switch (*end) {
    case RangeEnd::kNotStarted:
    case RangeEnd::kStopped:
    case RangeEnd::kWaitStopped:
      return;  // kept as it is for the next start
    case RangeEnd::kReady:
      RetryUntilRecorded(range, "the end", [&journal, &e] {
        return journal.SetRangeState(e.seq, RangeState::kDone, JournalNowMs());
      });
      return;
  }
}

}  // namespace

void RangeRunner::WaitForWork(std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  MutexLock hold(&mu_);
  while (!pending_ && !StopRequested()) {
    if (!wake_.WaitUntil(mu_, deadline)) break;
  }
  pending_ = false;
}

void RangeRunner::Loop() {
  Journal& journal = journal_;
  // A range whose run fails outside the batch's own guard (out of memory)
  // stays in the journal as it was, and is taken up again after the pause.
  RunRound("batch thread", "resuming announced ranges",
           [this, &journal] { ResumeAnnounced(journal, batch_); });
  while (!StopRequested()) {
    RunRound("batch thread", "a range", [this, &journal] {
      const std::int64_t now = JournalNowMs();
      Result<RangeEntry> next = journal.NextRange(now);
      if (next.ok()) {
        RunOne(journal, batch_, *next);
        return;
      }
      if (!next.status().IsNotFound()) {
        Log({"journal: cannot read the next range:", next.status().message()});
        WaitForWork(kIdleLook);
        return;
      }
      std::chrono::milliseconds most = kIdleLook;
      if (Result<std::int64_t> due = journal.NextRetryAt(); due.ok()) {
        most = std::clamp(std::chrono::milliseconds(*due - now),
                          std::chrono::milliseconds(0), kIdleLook);
      }
      WaitForWork(most);
    });
  }
}

RangeRunner::RangeRunner(Journal& journal, JournalWriter& writer,
                         BatchParts batch)
    : journal_(journal), writer_(writer), batch_(batch) {}

RangeRunner::~RangeRunner() { Join(); }

void RangeRunner::Join() {
  {
    MutexLock hold(&mu_);
    pending_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

void RangeRunner::StartThread() {
  if (started_.exchange(true)) return;
  Result<JournalCounts> c = journal_.Counts();
  if (c.ok()) {
    for (std::int64_t i = 0; i < c->queued + c->processing; ++i) {
      batch_.status.BatchQueued();
    }
    Log({"journal:", journal_.file().string(), "ranges resumed at start-up:",
         c->queued + c->processing + c->announced + c->retrying, "(queued",
         c->queued, "processing", c->processing, "announced", c->announced,
         "retrying", std::to_string(c->retrying) + ")",
         "undelivered notifications", c->undelivered});
  }
  thread_ = std::thread([this] { Loop(); });
}

void RangeRunner::Admit(RangeArrival arrival, JournalWriter::RangeDone done) {
  writer_.SubmitRange(std::move(arrival),
                 [this, done = std::move(done)](const Result<Admission>& a) {
                   if (done) done(a);
                   {
                     MutexLock hold(&mu_);
                     pending_ = true;
                   }
                   wake_.Signal();
                 });
}

std::int64_t RangeRunner::Unfinished() const {
  Result<JournalCounts> c = journal_.Counts();
  if (!c.ok()) return -1;
  return c->queued + c->processing + c->announced + c->retrying;
}

}  // namespace prefer
