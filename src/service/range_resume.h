// Where a range resolved a chunk at a time continues after a restart: the
// caller of a batch (the journal's range runner) says where the range's last
// run got to and how to record each point it reaches; the set mode's walk
// reads that for the batch it runs on the same thread. A point is recorded
// only after a chunk whose records, and every record before them, are done:
// a record that failed and waits for its retry is never behind it. The
// designed per-record mode ignores it and starts every run at the range's
// beginning. Thread-compatible: the scope and the batch share one thread.
#ifndef PREFER_SERVICE_RANGE_RESUME_H_
#define PREFER_SERVICE_RANGE_RESUME_H_

#include <functional>
#include <string>

#include "common/status.h"

namespace prefer {

struct RangeResume {
  // The `_id` text after which the range continues; "" from its beginning.
  std::string after;
  // Records a new point (may be empty). A failure is logged by the walk,
  // which goes on: an older point only repeats work.
  std::function<Status(const std::string& after)> record;
};

// Sets the resume point of the batches run on this thread while it lives.
class ScopedRangeResume {
 public:
  explicit ScopedRangeResume(RangeResume resume);
  ~ScopedRangeResume();
  ScopedRangeResume(const ScopedRangeResume&) = delete;
  ScopedRangeResume& operator=(const ScopedRangeResume&) = delete;

 private:
  const RangeResume* outer_;
  RangeResume resume_;
};

// The resume point set on this thread; nullptr when none is.
const RangeResume* CurrentRangeResume();

}  // namespace prefer

#endif  // PREFER_SERVICE_RANGE_RESUME_H_
