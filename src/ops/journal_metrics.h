// The journal's series in the node's metrics: ranges queued, processing,
// announced and retrying, undelivered notifications and the age of the
// oldest one (read from the journal at each scrape, at most every 200 ms),
// failed journal writes, and notifications given up. Registered once by the
// Node's start, before the journal is shared; the journal and the status
// board outlive every scrape. The other functions may be called from any
// thread.
#ifndef PREFER_OPS_JOURNAL_METRICS_H_
#define PREFER_OPS_JOURNAL_METRICS_H_

#include <optional>
#include <string>
#include <string_view>

#include "journal/journal.h"
#include "platform/metrics.h"

namespace prefer {

class StatusBoard;

// Registers the series, and the "journal" section of `board`, which share
// one cache of the counts (the registry's readers own it).
void RegisterJournalMetrics(Journal& journal, StatusBoard& board);

// Notifications given up, by reason: "max_age" (not acknowledged within
// "outboxMaxAge") or "cap" (beyond "outboxMaxUndelivered").
Counter& NotificationsGivenUp(std::string_view reason);

// What keeps the node from being ready on the journal's side: the journal
// cannot be written (its last write failed). nullopt when writes succeed.
std::optional<std::string> JournalWriteProblem(const Journal& journal);

}  // namespace prefer

#endif  // PREFER_OPS_JOURNAL_METRICS_H_
