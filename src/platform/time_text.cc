/*
 * Turns times into calendar fields and UTC text using only the caller's own buffers, so threads
 * share no result.
 */
#include "platform/time_text.h"

namespace prefer {

std::tm CalendarTime(std::time_t t, TimeZone zone) {
  std::tm tm{};
  if (zone == TimeZone::kLocal) {
    localtime_r(&t, &tm);
  } else {
    gmtime_r(&t, &tm);
  }
  return tm;
}

std::string UtcSecondsText(std::time_t t) {
  const std::tm tm = CalendarTime(t, TimeZone::kUtc);
  // A four-digit year gives 20 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace prefer
