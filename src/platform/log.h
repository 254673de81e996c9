// The process log: one logger shared by the whole process. A log line is a
// local-time prefix ("2024/05/01 13:45:07 ") and the values in their default
// text form, separated by single spaces. Each line is formatted first and
// then written whole to every target, in target order, under one lock, so
// lines never interleave. Until SetLogTargets is called the log writes to
// standard error. Any thread may log at any time; the log's own state is
// never destroyed, so lines written while the process exits stay safe.
#ifndef PREFER_PLATFORM_LOG_H_
#define PREFER_PLATFORM_LOG_H_

#include <ctime>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace prefer {

// A place log lines go to. Write gets one whole line, newline included, and
// is called under the log's lock. It returns false when the line was refused
// or could not be written; the line then goes to no later target either.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual bool Write(std::string_view line) = 0;
  // Pushes buffered lines out, now. Called under the log's lock.
  virtual void Flush() {}
  // Waits for work the sink does in the background (such as compressing
  // old files) to end. Called without the log's lock.
  virtual void WaitForBackgroundWork() {}
};

// Writes one log line.
void Log(std::initializer_list<Value> values);
// The same for a list of values built at run time.
void LogValues(std::span<const Value> values);
// Writes one log line of the values of `parts`, in order: the line
// LogValues writes for them joined, without a joined copy.
void LogParts(std::initializer_list<std::span<const Value>> parts);
// Writes one log line, then ends the process with exit status 1 at once:
// no static destructors run, since other threads may still be using the
// objects they would destroy.
[[noreturn]] void Fatal(std::initializer_list<Value> values);
[[noreturn]] void FatalValues(std::span<const Value> values);

// The values as a log line shows them, separated by single spaces (a line
// without its prefix and newline).
std::string LogWords(std::span<const Value> values);
// Formats a log line (prefix, values, newline) without writing it.
std::string FormatLogLine(std::initializer_list<Value> values);
std::string FormatLogLineValues(std::span<const Value> values);
// The same with a given time instead of the current one.
std::string FormatLogLineAt(std::time_t when, std::span<const Value> values);

// Writes the lines the targets hold in memory, now: before the process ends
// at once (a fatal error, a second stop signal).
void FlushLog();
// For an orderly end (a stop, the short run): writes the lines held in
// memory, waits for the targets' background work (a backup being
// compressed) and writes what was logged meanwhile. Lines logged after it
// returns may be lost when the process ends.
void FinishLog();

// Replaces the targets; lines go to them in this order.
void SetLogTargets(std::vector<std::shared_ptr<LogSink>> targets);
// A sink that writes to standard output / standard error.
std::shared_ptr<LogSink> StdoutSink();
std::shared_ptr<LogSink> StderrSink();

}  // namespace prefer

#endif  // PREFER_PLATFORM_LOG_H_
