#include "platform/log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/json_form.h"
#include "platform/mutex.h"
#include "platform/time_text.h"
#include "platform/write_all.h"

namespace prefer {
namespace {

// Standard output and standard error are written unbuffered with write(2),
// so a line is out of the process as soon as Write returns.
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  bool Write(std::string_view line) override { return WriteAll(fd_, line); }

 private:
  int fd_;
};

struct LogState {
  Mutex mu;  // also serialises whole lines
  std::vector<std::shared_ptr<LogSink>> targets GUARDED_BY(mu){StderrSink()};
};

// Never destroyed: threads may log while static destructors run at exit.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Stops at the first target that refuses the line.
void WriteLocked(LogState& state, std::string_view line) REQUIRES(state.mu) {
  for (const auto& target : state.targets) {
    if (!target->Write(line)) return;
  }
}

}  // namespace

namespace {

// The time prefix changes once a second while lines come by the thousand:
// each thread keeps the last prefix it made.
const std::string& TimePrefix(std::time_t when) {
  thread_local std::time_t made_for = -1;
  thread_local std::string prefix;
  if (when != made_for) {
    const std::tm tm = CalendarTime(when, TimeZone::kLocal);
    char text[64];
    std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    prefix = text;
    made_for = when;
  }
  return prefix;
}

}  // namespace

namespace {

void AppendLogWords(std::string& out, std::span<const Value> values) {
  bool first = true;
  for (const Value& v : values) {
    if (!first) out += ' ';
    first = false;
    AppendLogText(out, v);
  }
}

}  // namespace

std::string LogWords(std::span<const Value> values) {
  std::string words;
  AppendLogWords(words, values);
  return words;
}

std::string FormatLogLineAt(std::time_t when, std::span<const Value> values) {
  const std::string& prefix = TimePrefix(when);
  std::string line;
  // Most lines fit: one allocation for the line.
  line.reserve(prefix.size() + 128);
  line += prefix;
  AppendLogWords(line, values);
  line += '\n';
  return line;
}

std::string FormatLogLineValues(std::span<const Value> values) {
  return FormatLogLineAt(std::time(nullptr), values);
}

std::string FormatLogLine(std::initializer_list<Value> values) {
  return FormatLogLineValues(
      std::span<const Value>(values.begin(), values.size()));
}

namespace {

// Formats the line of the values of `parts` into this thread's line buffer
// (kept from line to line: no allocation per line) and writes it.
void WriteParts(std::span<const std::span<const Value>> parts) {
  thread_local std::string line;
  line.clear();
  line += TimePrefix(std::time(nullptr));
  bool first = true;
  for (const std::span<const Value>& part : parts) {
    for (const Value& v : part) {
      if (!first) line += ' ';
      first = false;
      AppendLogText(line, v);
    }
  }
  line += '\n';
  LogState& state = State();
  MutexLock lock(&state.mu);
  WriteLocked(state, line);
  // A rare long line does not keep its room for the thread's life.
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

}  // namespace

void LogValues(std::span<const Value> values) {
  const std::span<const Value> parts[] = {values};
  WriteParts(parts);
}

void LogParts(std::initializer_list<std::span<const Value>> parts) {
  WriteParts(std::span<const std::span<const Value>>(parts.begin(),
                                                      parts.size()));
}

void Log(std::initializer_list<Value> values) {
  LogValues(std::span<const Value>(values.begin(), values.size()));
}

void FatalValues(std::span<const Value> values) {
  std::string line = FormatLogLineValues(values);
  LogState& state = State();
  // The lock is kept until the process is gone, so no other line follows
  // the fatal one.
  state.mu.Lock();
  WriteLocked(state, line);
  for (const auto& target : state.targets) target->Flush();
  std::fflush(nullptr);
  // Not exit(): static destructors would tear down pools, handles and
  // executors that other threads are still using.
  std::_Exit(1);
}

void Fatal(std::initializer_list<Value> values) {
  FatalValues(std::span<const Value>(values.begin(), values.size()));
}

void FlushLog() {
  LogState& state = State();
  MutexLock lock(&state.mu);
  for (const auto& target : state.targets) target->Flush();
}

void FinishLog() {
  std::vector<std::shared_ptr<LogSink>> targets;
  {
    LogState& state = State();
    MutexLock lock(&state.mu);
    for (const auto& target : state.targets) target->Flush();
    targets = state.targets;
  }
  for (const auto& target : targets) target->WaitForBackgroundWork();
  FlushLog();
}

void SetLogTargets(std::vector<std::shared_ptr<LogSink>> targets) {
  LogState& state = State();
  MutexLock lock(&state.mu);
  state.targets = std::move(targets);
}

std::shared_ptr<LogSink> StdoutSink() {
  static const auto sink = std::make_shared<FdSink>(STDOUT_FILENO);
  return sink;
}

std::shared_ptr<LogSink> StderrSink() {
  static const auto sink = std::make_shared<FdSink>(STDERR_FILENO);
  return sink;
}

}  // namespace prefer
