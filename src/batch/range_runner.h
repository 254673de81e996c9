// The batch thread over the journal: "bidding" ranges are recorded in the
// journal (through the journal writer's group commit) before they are
// acknowledged, and one thread takes them from it in arrival order: a range announced before a
// restart resumes its readiness wait; queued ranges, and ranges cut short by
// a crash or a stop, are processed (again); a range abandoned after the
// store retry limit is kept as retrying and tried again, after the ranges
// queued behind it, with a pause that doubles from "rangeRetryPause" up to
// 10 minutes. The Node (node/node.h) owns the process's one RangeRunner,
// starts its thread once the node serves, and joins it at the stop once no
// batch runs. Any thread may call the functions.
#ifndef PREFER_BATCH_RANGE_RUNNER_H_
#define PREFER_BATCH_RANGE_RUNNER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include <thread>

#include "batch/bidding_batch.h"
#include "journal/journal.h"
#include "journal/journal_writer.h"
#include "platform/mutex.h"

namespace prefer {

class RangeRunner {
 public:
  // Each outlives the runner: from now on arriving "bidding" ranges are
  // recorded through `writer`, and run with `batch`.
  RangeRunner(Journal& journal, JournalWriter& writer, BatchParts batch);
  // Joins the batch thread (Join).
  ~RangeRunner();
  RangeRunner(const RangeRunner&) = delete;
  RangeRunner& operator=(const RangeRunner&) = delete;

  // Starts the batch thread, logging how many ranges the journal holds from
  // before; later calls change nothing.
  void StartThread();
  // Wakes the batch thread and joins it. REQUIRES: a stop has been
  // requested (the thread then ends once its batch has).
  void Join();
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
  BatchParts batch_;
  std::atomic<bool> started_{false};
  std::thread thread_;
  Mutex mu_;
  CondVar wake_;
  bool pending_ GUARDED_BY(mu_) = false;  // something arrived since the look
};

}  // namespace prefer

#endif  // PREFER_BATCH_RANGE_RUNNER_H_
