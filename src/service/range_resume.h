// Where a range resolved a chunk at a time continues after a restart: the
// caller of a batch (the journal's range runner) says where the range's last
// run got to and how to record each point it reaches, and hands it to the
// batch, whose context carries it to the set mode's walk. A point is recorded
// only after a chunk whose records, and every record before them, are done:
// a record that failed and waits for its retry is never behind it. The
// designed per-record mode ignores it and starts every run at the range's
// beginning. Thread-compatible: read and called on the batch's own task only,
// while the caller keeps it alive.
#ifndef PREFER_SERVICE_RANGE_RESUME_H_
#define PREFER_SERVICE_RANGE_RESUME_H_

#include <functional>
#include <string>

#include "common/status.h"

namespace prefer {

struct RangeResume {
  // The `_id` text after which the range continues; "" from its beginning.
  std::string after;
  // Saves a new point (may be empty). A failure is logged by the walk,
  // which goes on: an older point only repeats work.
  std::function<Status(const std::string& after)> save_point;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_RANGE_RESUME_H_
