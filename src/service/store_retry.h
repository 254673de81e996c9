// StoreRetry: the pause between attempts when the store fails during a batch
// and the limit after which the batch gives up. The pause starts at 1 s and
// doubles up to 30 s; the limit ("storeRetryLimit" seconds, default 600)
// counts from the first failure after the last progress, so every outage of
// the store gets the whole limit. Used by the batch's own thread only.
#ifndef PREFER_SERVICE_STORE_RETRY_H_
#define PREFER_SERVICE_STORE_RETRY_H_

#include <chrono>
#include <cstdint>
#include <optional>

namespace prefer {

inline constexpr std::chrono::seconds kDefaultStoreRetryLimit{600};
inline constexpr std::chrono::milliseconds kFirstRetryPause{1000};
inline constexpr std::chrono::milliseconds kLongestRetryPause{30000};

// "storeRetryLimit" of the main configuration: absent gives the default;
// a value below 0 reads as 0 (give up at the first failure).
std::chrono::seconds StoreRetryLimit();

class StoreRetry {
 public:
  explicit StoreRetry(std::chrono::seconds limit) : limit_(limit) {}

  // Something went right: the next failure starts a new outage.
  void Progress();
  // After a failure: waits the next pause and returns true, or returns false
  // at once when the limit of this outage has passed or a stop was
  // requested (also during the pause).
  bool WaitBeforeRetry();

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::seconds limit_;
  std::int64_t waits_ = 0;  // pauses waited in this outage
  std::optional<Clock::time_point> deadline_;  // set at an outage's start
};

}  // namespace prefer

#endif  // PREFER_SERVICE_STORE_RETRY_H_
