#include "platform/guard.h"

#include <boost/stacktrace.hpp>

#include "common/value.h"
#include "platform/executor.h"
#include "platform/log.h"

namespace prefer::guard_internal {
namespace {

// Enough to reach a task's start from any guard in this code base, and a
// bound on the tasks one failure can start.
constexpr std::size_t kMaxFrames = 64;

// Resolving a frame reads debug information, so it is done in the frame's
// task, off the guarded thread. Frames without a known source file (the
// process entry, stripped libraries) carry nothing for the reader and are
// passed over.
void LogFrame(const boost::stacktrace::frame& frame) {
  std::string file = frame.source_file();
  if (file.empty()) return;
  Log({file + "," + std::to_string(frame.source_line())});
}

}  // namespace

[[gnu::noinline]] void ReportFailure(std::string_view message) noexcept {
  try {
    Log({Value(message)});
    // Skip this function's own frame: the first frame is the guard's.
    boost::stacktrace::stacktrace trace(1, kMaxFrames);
    Executor& background = BackgroundExecutor();
    for (const boost::stacktrace::frame& frame : trace) {
      // A full queue must not lose a line nor block the guarded thread on
      // a pool that may be waiting for it: write the line here instead.
      if (!background.TrySubmit([frame] { LogFrame(frame); })) LogFrame(frame);
    }
  } catch (...) {
    // Out of memory while reporting: nothing better is left to do.
  }
}

}  // namespace prefer::guard_internal
