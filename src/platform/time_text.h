// Times as text: the calendar fields of a time in UTC or in the local time
// zone, and the UTC text to the second. The log's line prefix, the log
// writer's backup names, the status endpoint and the operator's journal
// listing all take their times from here. Any thread.
#ifndef PREFER_PLATFORM_TIME_TEXT_H_
#define PREFER_PLATFORM_TIME_TEXT_H_

#include <ctime>
#include <string>

namespace prefer {

enum class TimeZone { kUtc, kLocal };

// The calendar fields of `t` in `zone`.
std::tm CalendarTime(std::time_t t, TimeZone zone);

// `t` in UTC, to the second: "2024-05-01T13:45:07Z".
std::string UtcSecondsText(std::time_t t);

}  // namespace prefer

#endif  // PREFER_PLATFORM_TIME_TEXT_H_
