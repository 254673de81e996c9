// The top of a long-lived thread of the node (the batch thread, the outbox,
// the journal watch, the intake writer, the receive loop): its loop runs one
// round at a time through RunRound, and a failure that escapes a round (the
// process out of memory, or of threads for a pool that had none) is logged
// with the thread's name and its cause; the loop goes on after a pause
// instead of the process ending. Any thread.
#ifndef PREFER_PLATFORM_THREAD_TOP_H_
#define PREFER_PLATFORM_THREAD_TOP_H_

#include <chrono>
#include <exception>
#include <string>
#include <string_view>

#include "platform/log.h"
#include "platform/stop_request.h"

namespace prefer {

// The pause after a round that failed.
inline constexpr std::chrono::milliseconds kFailedRoundPause{1000};

// Logs "<thread>: <what> failed: <cause>; going on" as far as memory allows.
inline void LogFailedRound(std::string_view thread, std::string_view what,
                           const char* cause) noexcept {
  try {
    Log({std::string(thread) + ":", std::string(what), "failed:",
         std::string(cause) + ";", "going on"});
  } catch (...) {
    // Not even the line could be made: the thread goes on all the same.
  }
}

// The cause of the exception being handled, for a catch (...) block.
inline const char* CurrentFailure() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `round()`. True when it returned normally; otherwise the failure is
// logged as above and, unless `pause` is zero, the call waits that long (less
// when a stop is requested) before it returns false.
template <class F>
bool RunRound(std::string_view thread, std::string_view what, F&& round,
              std::chrono::milliseconds pause = kFailedRoundPause) noexcept {
  try {
    round();
    return true;
  } catch (...) {
    LogFailedRound(thread, what, CurrentFailure());
  }
  if (pause.count() > 0) SleepUnlessStopped(pause);
  return false;
}

}  // namespace prefer

#endif  // PREFER_PLATFORM_THREAD_TOP_H_
