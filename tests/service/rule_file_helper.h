// Helpers for the rule file tests: a capturing log sink, and a rule.yaml in a
// temporary folder that the configuration loader is made to serve. Header
// only, shared by the rule configuration and scoring tests.
#ifndef PREFER_TESTS_SERVICE_RULE_FILE_HELPER_H_
#define PREFER_TESTS_SERVICE_RULE_FILE_HELPER_H_

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/coercions.h"
#include "platform/config.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "testutil.h"

namespace prefer::testing {

// Keeps every log line, without its time prefix and newline.
class CaptureSink : public LogSink {
 public:
  bool Write(std::string_view line) override {
    constexpr std::size_t kPrefix = 20;  // "2024/05/01 13:45:07 "
    if (line.size() >= kPrefix) line.remove_prefix(kPrefix);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    MutexLock lock(&mu_);
    lines_.emplace_back(line);
    return true;
  }
  std::vector<std::string> Lines() const {
    MutexLock lock(&mu_);
    return lines_;
  }
  void Clear() {
    MutexLock lock(&mu_);
    lines_.clear();
  }

 private:
  mutable Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Sends the log to a CaptureSink while alive, to standard error afterwards.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    SetLogTargets({sink_});
  }
  ~LogCapture() { SetLogTargets({StderrSink()}); }
  std::vector<std::string> Lines() const { return sink_->Lines(); }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

// The process's rule.yaml: one temporary folder, made the only search
// directory. Set() replaces the file and waits until the loader serves the new
// content, so the next reLoadConf reads it.
class RuleFile {
 public:
  static RuleFile& Get() {
    static RuleFile file;
    return file;
  }

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path path() const { return dir_.path() / "rule.yaml"; }

  // REQUIRES: `yaml` is a block mapping starting at column 0.
  void Set(std::string_view yaml) {
    const long version = ++version_;
    WriteAtomically("rule_file_test_version: " + std::to_string(version) +
                    "\n" + std::string(yaml));
    WaitFor([&] {
      const Result<Value> v =
          ConfigFile::Named("rule.yaml").Get("rule_file_test_version");
      return v.ok() && ToInt(*v) == version;
    });
  }

  // Removes the file and waits until reads fail.
  void Remove() {
    std::filesystem::remove(path());
    WaitFor([] { return !ConfigFile::Named("rule.yaml").Root().ok(); });
  }

  // Replaces the file with raw bytes without waiting.
  void WriteAtomically(const std::string& content) {
    const std::filesystem::path tmp = dir_.path() / ".rule.yaml.tmp";
    dir_.Write(".rule.yaml.tmp", content);
    std::filesystem::rename(tmp, path());
  }

  template <typename Pred>
  static void WaitFor(Pred pred) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::fprintf(stderr,
                 "rule file: the loader did not follow the edit in time\n");
    std::abort();
  }

 private:
  RuleFile() { ConfigFile::SetSearchDirs({dir_.path()}); }

  TempDir dir_;
  long version_ = 0;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_SERVICE_RULE_FILE_HELPER_H_
