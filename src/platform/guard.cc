#include "platform/guard.h"

#include <backtrace.h>

#include <boost/stacktrace.hpp>
#include <cstdint>
#include <vector>

#include "common/value.h"
#include "platform/executor.h"
#include "platform/log.h"

namespace prefer::guard_internal {
namespace {

// Enough to reach a task's start from any guard in this code base, and a
// bound on the tasks one failure can start.
constexpr std::size_t kMaxFrames = 64;

void IgnoreError(void* /*data*/, const char* /*msg*/, int /*errnum*/) {}

// One reader of the debug information for the whole process, safe for
// concurrent lookups; libbacktrace never frees it, so there must be only one.
backtrace_state* DebugInfo() {
  static backtrace_state* const state =
      backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

int CollectLine(void* data, std::uintptr_t /*pc*/, const char* file, int line,
                const char* /*function*/) {
  // Code without debug information (the process entry, stripped libraries)
  // has no source file and carries nothing for the reader: passed over.
  if (file != nullptr && *file != '\0') {
    static_cast<std::vector<std::string>*>(data)->push_back(
        std::string(file) + "," + std::to_string(line));
  }
  return 0;
}

// "<file>,<line>" for every source frame of the stack, innermost first. A
// machine frame into which calls were inlined gives one line per inlined
// call, as a reader of the source would count them.
std::vector<std::string> SourceFrames(
    const boost::stacktrace::stacktrace& trace) {
  std::vector<std::string> lines;
  backtrace_state* state = DebugInfo();
  if (state == nullptr) return lines;
  for (const boost::stacktrace::frame& frame : trace) {
    auto pc = reinterpret_cast<std::uintptr_t>(frame.address());
    if (pc == 0) continue;
    // A frame's address is where its call returns to; the call itself is
    // one byte earlier, which keeps the line right at a function's end.
    backtrace_pcinfo(state, pc - 1, CollectLine, IgnoreError, &lines);
  }
  return lines;
}

}  // namespace

[[gnu::noinline]] void ReportFailure(std::string_view message) noexcept {
  try {
    Log({Value(message)});
    // Skip this function's own frame: the first frame is the guard's.
    boost::stacktrace::stacktrace trace(1, kMaxFrames);
    Executor& background = BackgroundExecutor();
    for (std::string& line : SourceFrames(trace)) {
      // Each frame line is written by a short task of its own; when the
      // pool is full the line is written here rather than lost.
      auto task = [line] { Log({line}); };
      if (!background.TrySubmit(task)) task();
    }
  } catch (...) {
    // Out of memory while reporting: nothing better is left to do.
  }
}

}  // namespace prefer::guard_internal
