// The batch thread over the journal: "bidding" ranges are recorded in the
// journal (through a group-commit intake) before they are acknowledged, and
// one thread takes them from it in arrival order: a range announced before a
// restart resumes its readiness wait; queued ranges, and ranges cut short by
// a crash or a stop, are processed (again); a range abandoned after the
// store retry limit is kept as retrying and tried again, after the ranges
// queued behind it, with a pause that doubles from "rangeRetryPause" up to
// 10 minutes. Started once by the main routine; the journal lives for the
// whole process. Any thread may call the functions.
#ifndef PREFER_BATCH_RANGE_RUNNER_H_
#define PREFER_BATCH_RANGE_RUNNER_H_

#include <cstdint>
#include <functional>

#include "journal/journal.h"
#include "journal/range_intake.h"

namespace prefer {

// Takes the intake on `journal` (both live for the whole process): from now
// on arriving "bidding" ranges are recorded there.
void StartRangeIntake(Journal& journal, RangeIntake& intake);
// Starts the batch thread, logging how many ranges the journal holds from
// before. REQUIRES: StartRangeIntake has run.
void StartBatchThread();

// Records an arriving range; `done` runs on the intake's thread once it is
// committed (or failed). REQUIRES: StartRangeIntake has run.
void AdmitRange(RangeArrival arrival, RangeIntake::Done done);

// How many ranges the journal holds unfinished (queued, processing,
// announced, retrying); -1 when it cannot be read or is not started.
std::int64_t UnfinishedRanges();

}  // namespace prefer

#endif  // PREFER_BATCH_RANGE_RUNNER_H_
