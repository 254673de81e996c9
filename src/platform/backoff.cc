#include "platform/backoff.h"

#include <algorithm>

namespace prefer {

std::chrono::milliseconds DoublingPause(std::chrono::milliseconds first,
                                        std::int64_t attempt,
                                        std::chrono::milliseconds longest) {
  std::chrono::milliseconds pause = first;
  // Stops doubling at the longest pause, so the product never overflows.
  for (std::int64_t i = 1; i < attempt && pause < longest; ++i) pause *= 2;
  return std::min(pause, longest);
}

}  // namespace prefer
