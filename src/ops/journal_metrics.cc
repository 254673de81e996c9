#include "ops/journal_metrics.h"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "ops/node_status.h"
#include "platform/metrics.h"
#include "platform/mutex.h"

namespace prefer {

namespace {

struct CountsCache {
  std::atomic<Journal*> journal{nullptr};
  Mutex mu;
  std::chrono::steady_clock::time_point read GUARDED_BY(mu);
  JournalCounts counts GUARDED_BY(mu);
  bool ok GUARDED_BY(mu) = false;
};

CountsCache& Cache() {
  static CountsCache* const cache = new CountsCache;  // never freed
  return *cache;
}

// The counts, read again when the last read is 200 ms old (one scrape reads
// them once, not once per series).
bool Snapshot(JournalCounts& out) {
  CountsCache& c = Cache();
  MutexLock hold(&c.mu);
  const auto now = std::chrono::steady_clock::now();
  Journal* journal = c.journal.load();
  if (journal != nullptr &&
      (!c.ok || now - c.read >= std::chrono::milliseconds(200))) {
    Result<JournalCounts> fresh = journal->Counts();
    c.ok = fresh.ok();
    if (c.ok) c.counts = *fresh;
    c.read = now;
  }
  out = c.counts;
  return c.ok;
}

double AgeSeconds(std::int64_t since_ms) {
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

std::optional<std::string> JournalWriteProblem() {
  Journal* journal = Cache().journal.load();
  if (journal == nullptr || journal->Writable()) return std::nullopt;
  return "journal cannot be written: " + journal->file().string() + ": " +
         journal->LastWriteError();
}

namespace {

void RegisterSeries(Journal& journal) {
  MetricRegistry& r = MetricRegistry::Global();
  Counter& failures = r.GetCounter(
      "prefer_node_journal_write_failures_total",
      "Journal writes (commits) that failed.");
  journal.SetWriteFailureHook([&failures] { failures.Inc(); });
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
    r.AddGaugeFunction(s.name, s.help, [read = s.read] {
      JournalCounts c;
      Snapshot(c);
      return read(c);
    });
  }
  SetStatusJournalSection([&journal] {
    JournalCounts c;
    const bool ok = Snapshot(c);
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

}  // namespace

void RegisterJournalMetrics(Journal& journal) {
  RegisterSeries(journal);
  CountsCache& c = Cache();
  MutexLock hold(&c.mu);
  c.journal.store(&journal);
}

}  // namespace prefer
