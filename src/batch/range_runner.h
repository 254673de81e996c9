// The batch thread over the journal: "bidding" ranges are recorded in the
// journal (through the journal writer's group commit) before they are acknowledged, and
// one thread takes them from it in arrival order: a range announced before a
// restart resumes its readiness wait; queued ranges, and ranges cut short by
// a crash or a stop, are processed (again); a range abandoned after the
// store retry limit is kept as retrying and tried again, after the ranges
// queued behind it, with a pause that doubles from "rangeRetryPause" up to
// 10 minutes. The shell owns the process's one RangeRunner and starts its
// thread once, from the main routine. Any thread may call the functions.
#ifndef PREFER_BATCH_RANGE_RUNNER_H_
#define PREFER_BATCH_RANGE_RUNNER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "platform/mutex.h"
#include "service/tables.h"

namespace prefer {

class RangeRunner {
 public:
  // Both live for the whole process: from now on arriving "bidding" ranges
  // are recorded through `writer`.
  RangeRunner(Journal& journal, JournalWriter& writer);
  RangeRunner(const RangeRunner&) = delete;
  RangeRunner& operator=(const RangeRunner&) = delete;

  // Starts the batch thread, logging how many ranges the journal holds from
  // before; later calls change nothing.
  void StartThread();
  // Records an arriving range; `done` runs on the writer's thread once it is
  // committed (or failed).
  void Admit(RangeArrival arrival, JournalWriter::RangeDone done);
  // How many ranges the journal holds unfinished (queued, processing,
  // announced, retrying); -1 when it cannot be read.
  std::int64_t Unfinished() const;

 private:
  void Loop();
  void WaitForWork(std::chrono::milliseconds most);

  Journal& journal_;
  JournalWriter& writer_;
  std::atomic<bool> started_{false};
  Mutex mu_;
  CondVar wake_;
  bool pending_ GUARDED_BY(mu_) = false;  // something arrived since the look
  // The tables of the last batch, which the next one builds on; the batch
  // thread's alone.
  TablesHolder tables_;
};

// The process's range runner, which the frame handler and the stop reach
// through the functions below: set once by the start order, before the
// endpoint listens (the shell owns it).
void SetProcessRangeRunner(RangeRunner& runner);

// RangeRunner::Admit of the process's runner.
// REQUIRES: SetProcessRangeRunner has run.
void AdmitRange(RangeArrival arrival, JournalWriter::RangeDone done);

// RangeRunner::Unfinished of the process's runner; -1 before it is set.
std::int64_t UnfinishedRanges();

}  // namespace prefer

#endif  // PREFER_BATCH_RANGE_RUNNER_H_
