#include "service/store_retry.h"

#include <algorithm>
#include <chrono>

#include "platform/backoff.h"
#include "platform/config.h"
#include "platform/stop_request.h"

namespace prefer {

std::chrono::seconds StoreRetryLimit() {
  // Below 0 reads as 0; beyond the declared bound (years) the deadline
  // arithmetic would overflow the clock.
  return std::chrono::seconds(SettingInt(settings::kStoreRetryLimit));
}

void StoreRetry::Progress() {
  waits_ = 0;
  deadline_.reset();
}

bool StoreRetry::WaitBeforeRetry() {
  const Clock::time_point now = Clock::now();
  if (!deadline_) deadline_ = now + limit_;
  if (now >= *deadline_ || StopRequested()) return false;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now);
  const std::chrono::milliseconds wait = std::min(
      DoublingPause(kFirstRetryPause, ++waits_, kLongestRetryPause), left);
  return SleepUnlessStopped(wait);
}

}  // namespace prefer
