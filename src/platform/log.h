// The process log: one logger shared by the whole process. A log line is a
// local-time prefix ("2024/05/01 13:45:07 ") and the values in their default
// text form, separated by single spaces. Each line is formatted first and
// then written whole to every target, in target order, under one lock, so
// lines never interleave. Until SetLogTargets is called the log writes to
// standard error. Any thread may log at any time.
#ifndef PREFER_PLATFORM_LOG_H_
#define PREFER_PLATFORM_LOG_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace prefer {

// A place log lines go to. Write gets one whole line, newline included, and
// is called under the log's lock.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes one log line.
void Log(std::initializer_list<Value> values);
// Writes one log line, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::initializer_list<Value> values);
// Formats a log line (prefix, values, newline) without writing it.
std::string FormatLogLine(std::initializer_list<Value> values);

// Replaces the targets; lines go to them in this order.
void SetLogTargets(std::vector<std::shared_ptr<LogSink>> targets);
// A sink that writes to standard output / standard error.
std::shared_ptr<LogSink> StdoutSink();
std::shared_ptr<LogSink> StderrSink();

}  // namespace prefer

#endif  // PREFER_PLATFORM_LOG_H_
