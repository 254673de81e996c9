// The journal's series in the node's metrics: ranges queued, processing,
// announced and retrying, undelivered notifications and the age of the
// oldest one. Read from the journal at each scrape, at most every 200 ms.
// Called once by the main routine; the journal lives for the whole process.
#ifndef PREFER_MAIN_JOURNAL_METRICS_H_
#define PREFER_MAIN_JOURNAL_METRICS_H_

#include "journal/journal.h"

namespace prefer {

// Registers the series, and the "journal" section of the status.
void RegisterJournalMetrics(Journal& journal);

}  // namespace prefer

#endif  // PREFER_MAIN_JOURNAL_METRICS_H_
