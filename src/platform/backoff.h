// Doubling back-off, the one rule of every repeated attempt of the node (a
// range tried again, a notification sent again, a store or journal write
// retried): the pause after the n-th attempt is the first pause doubled n-1
// times, never more than the longest. Pure; any thread.
#ifndef PREFER_PLATFORM_BACKOFF_H_
#define PREFER_PLATFORM_BACKOFF_H_

#include <chrono>
#include <cstdint>

namespace prefer {

// The pause after attempt `attempt` (1 for the first; below 1 reads as 1):
// `first` doubled with each further attempt, at most `longest`.
// REQUIRES: first >= 0, longest >= 0.
std::chrono::milliseconds DoublingPause(std::chrono::milliseconds first,
                                        std::int64_t attempt,
                                        std::chrono::milliseconds longest);

}  // namespace prefer

#endif  // PREFER_PLATFORM_BACKOFF_H_
