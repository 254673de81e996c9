/*
 * Publishes the journal's counts in two forms, as gauges and as a JSON section of the status, both
 * fed from one process-wide cache. RegisterJournalMetrics stores the journal in the cache first
 * and then registers callbacks, which call Snapshot whenever a value is asked for. Snapshot
 * decides under the cache's mutex whether the stored counts will do or the journal must be read
 * again.
 */
#include "main/journal_metrics.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "main/node_status.h"
#include "platform/metrics.h"
#include "platform/mutex.h"

namespace prefer {

namespace {

struct CountsCache {
  Journal* journal = nullptr;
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
  // Held across the journal read too, so a second caller waits and then finds the counts just read
  // instead of reading them itself.
  MutexLock hold(&c.mu);
  const auto now = std::chrono::steady_clock::now();
  // Until a read has succeeded, and after one that failed, `ok` is false and the next call reads
  // again whatever the age.
  if (c.journal != nullptr &&
      (!c.ok || now - c.read >= std::chrono::milliseconds(200))) {
    Result<JournalCounts> fresh = c.journal->Counts();
    c.ok = fresh.ok();
    // A failed read leaves the earlier counts in place: the gauges go on showing them, and only
    // the status tells, through "readable".
    if (c.ok) c.counts = *fresh;
    c.read = now;
  }
  out = c.counts;
  return c.ok;
}

double AgeSeconds(std::int64_t since_ms) {
  // Zero stands for "no such entry"; without this test the result would be the time since the
  // epoch. An entry made 1500 ms ago gives 1.5.
  if (since_ms == 0) return 0;
  return static_cast<double>(JournalNowMs() - since_ms) / 1000.0;
}

}  // namespace

void RegisterJournalMetrics(Journal& journal) {
  {
    CountsCache& c = Cache();
    MutexLock hold(&c.mu);
    // Borrowed, not owned: the callbacks registered below use it for as long as they can be
    // called.
    c.journal = &journal;
  }
  MetricRegistry& r = MetricRegistry::Global();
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
  // Counted where a write to the journal fails; registered here so that the
  // series exists, at 0, from the first scrape on.
  r.GetCounter("prefer_node_journal_write_failures_total",
               "journal writes (commits) that failed");
  for (const Series& s : kSeries) {
    // The function pointer is copied into the closure, which outlives the loop variable.
    r.AddGaugeFunction(s.name, s.help, [read = s.read] {
      JournalCounts c;
      Snapshot(c);
      return read(c);
    });
  }
  SetStatusJournalSection([] {
    JournalCounts c;
    const bool ok = Snapshot(c);
    // The ordered type keeps the keys in the sequence written here.
    nlohmann::ordered_json j{
        {"readable", ok},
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
