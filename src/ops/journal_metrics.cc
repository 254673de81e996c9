/*
 * Publishes the journal's state in two forms, as gauges for the metrics scrape and as a JSON
 * section for the status board. RegisterJournalMetrics makes one CountsCache, and the closures it
 * hands to the registry and the board hold it by shared_ptr, so it lives on after the call
 * returns. The journal itself is held by reference. Write failures travel the other way: the
 * journal calls a hook that raises a counter.
 */
#include "ops/journal_metrics.h"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "ops/node_status.h"
#include "platform/metrics.h"
#include "platform/mutex.h"

namespace prefer {

namespace {

// The journal's counts as the scrapes and the status read them, read again
// when the last read is 200 ms old (one scrape reads them once, not once per
// series). Owned by the series' readers that share it.
class CountsCache {
 public:
  explicit CountsCache(Journal& journal) : journal_(journal) {}

  // False when the last read failed (`out` then holds the counts before).
  bool Snapshot(JournalCounts& out) EXCLUDES(mu_) {
    // Held across the journal read as well, so readers that arrive together wait for one read and
    // share its counts.
    MutexLock hold(&mu_);
    const auto now = std::chrono::steady_clock::now();
    // After a failed read the age does not matter and the next call tries again. After a good read
    // at 1000 ms, a call at 1150 ms gets the kept counts and one at 1200 ms reads anew.
    if (!ok_ || now - read_ >= std::chrono::milliseconds(200)) {
      Result<JournalCounts> fresh = journal_.Counts();
      ok_ = fresh.ok();
      // Replaced by a good read only: after a failure `fresh` has no counts to give.
      if (ok_) counts_ = *fresh;
      read_ = now;
    }
    out = counts_;
    return ok_;
  }

 private:
  Journal& journal_;
  Mutex mu_;
  std::chrono::steady_clock::time_point read_ GUARDED_BY(mu_);
  JournalCounts counts_ GUARDED_BY(mu_);
  bool ok_ GUARDED_BY(mu_) = false;
};

double AgeSeconds(std::int64_t since_ms) {
  // 0 stands for no such entry; without this test it would come out as the time since the clock's
  // zero. Otherwise 10000 against a present 12500 gives 2.5.
  if (since_ms == 0) return 0;
  return static_cast<double>(JournalNowMs() - since_ms) / 1000.0;
}

constexpr const char* kGivenUpHelp =
    "Notifications for the next node given up: not acknowledged within "
    "outboxMaxAge, or the oldest beyond outboxMaxUndelivered.";

}  // namespace

Counter& NotificationsGivenUp(std::string_view reason) {
  return MetricRegistry::Global().GetCounter(
      "prefer_node_notifications_given_up_total", kGivenUpHelp,
      {{"reason", std::string(reason)}});
}

std::optional<std::string> JournalWriteProblem(const Journal& journal) {
  if (journal.Writable()) return std::nullopt;
  return "journal cannot be written: " + journal.file().string() + ": " +
         journal.LastWriteError();
}

void RegisterJournalMetrics(Journal& journal, StatusBoard& board) {
  MetricRegistry& r = MetricRegistry::Global();
  const auto cache = std::make_shared<CountsCache>(journal);
  Counter& failures = r.GetCounter(
      "prefer_node_journal_write_failures_total",
      "Journal writes (commits) that failed.");
  journal.SetWriteFailureHook([&failures] { failures.Inc(); });
  // Both calls are made so that each reason's series exists before anything is given up; the
  // counters returned are not needed here.
  NotificationsGivenUp("max_age");
  NotificationsGivenUp("cap");
  struct Series {
    const char* name;
    const char* help;
    double (*read)(const JournalCounts&);
  };
  static constexpr Series kSeries[] = {
      {"prefer_node_journal_ranges_queued",
       "Ranges in the journal waiting to be processed",
       [](const JournalCounts& c) { return double(c.queued); }},
      {"prefer_node_journal_ranges_processing",
       "Ranges in the journal being processed (or cut short by a stop)",
       [](const JournalCounts& c) { return double(c.processing); }},
      {"prefer_node_journal_ranges_announced",
       "Ranges announced and waiting for their readiness record",
       [](const JournalCounts& c) { return double(c.announced); }},
      {"prefer_node_journal_ranges_retrying",
       "Ranges abandoned after the store retry limit, to be tried again",
       [](const JournalCounts& c) { return double(c.retrying); }},
      {"prefer_node_journal_notifications_undelivered",
       "Notifications for the next node not yet acknowledged",
       [](const JournalCounts& c) { return double(c.undelivered); }},
      {"prefer_node_journal_oldest_undelivered_seconds",
       "Age of the oldest unacknowledged notification (0 when none)",
       [](const JournalCounts& c) {
         return AgeSeconds(c.oldest_undelivered_ms);
       }},
  };
  for (const Series& s : kSeries) {
    // Copies the function pointer and the shared_ptr, so the closure does not refer to the loop
    // variable. Snapshot's result is dropped: after a failed read the gauges go on showing the
    // counts before it.
    r.AddGaugeFunction(s.name, s.help, [cache, read = s.read] {
      JournalCounts c;
      cache->Snapshot(c);
      return read(c);
    });
  }
  board.SetJournalSection([cache, &journal] {
    JournalCounts c;
    // Unlike the gauges, the section tells of a failed read, as "readable" false beside the older
    // counts.
    const bool ok = cache->Snapshot(c);
    const bool writable = journal.Writable();
    nlohmann::ordered_json j{
        {"readable", ok},
        {"writable", writable},
        {"write_error", writable ? std::string() : journal.LastWriteError()},
        {"ranges_queued", c.queued},
        {"ranges_processing", c.processing},
        {"ranges_announced", c.announced},
        {"ranges_retrying", c.retrying},
        {"notifications_undelivered", c.undelivered},
        {"oldest_undelivered_seconds", AgeSeconds(c.oldest_undelivered_ms)},
        {"oldest_unfinished_range_seconds",
         AgeSeconds(c.oldest_unfinished_ms)}};
    return j.dump();
  });
}

}  // namespace prefer
