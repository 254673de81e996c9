// A log target that keeps every line it gets, for the tests of the log and
// of what logs through it. While a LogCapture lives it is the process log's
// only target; afterwards the log goes back to standard error. The guard
// writes its frame lines from the background pool, so a capture waits for
// that pool at both ends: lines of earlier work never land in a capture, and
// a capture keeps every line of its own work.
#ifndef PREFER_TESTS_PLATFORM_LOG_CAPTURE_H_
#define PREFER_TESTS_PLATFORM_LOG_CAPTURE_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/executor.h"
#include "platform/log.h"

namespace prefer::testing {

class CollectingSink : public LogSink {
 public:
  explicit CollectingSink(bool accept = true) : accept_(accept) {}
  bool Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
    return accept_;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  const bool accept_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CollectingSink>()) {
    BackgroundExecutor().WaitIdle();
    SetLogTargets({sink_});
  }
  ~LogCapture() {
    BackgroundExecutor().WaitIdle();
    SetLogTargets({StderrSink()});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const { return sink_->lines(); }

 private:
  std::shared_ptr<CollectingSink> sink_;
};

// True when `line` starts with a "YYYY/MM/DD hh:mm:ss " prefix.
inline bool HasLogPrefix(std::string_view line) {
  constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  return true;
}

// Strips the "YYYY/MM/DD hh:mm:ss " prefix and the newline of a log line.
inline std::string LogBody(const std::string& line) {
  std::string body = line.size() >= 20 ? line.substr(20) : line;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

}  // namespace prefer::testing

#endif  // PREFER_TESTS_PLATFORM_LOG_CAPTURE_H_
