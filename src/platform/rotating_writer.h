// RotatingWriter: the log file sink. Appends whole lines to one active file;
// when a line would take the file past its byte limit the file is moved to a
// time-stamped backup ("app-2024-05-01T13-45-07.123.log") and a fresh one is
// started. Old backups are removed or gzip-compressed by a clean-up that runs
// on the writer's own background thread, one run at a time. The writer owns
// its file and that thread; Write is called under the process log's lock,
// from one thread at a time.
#ifndef PREFER_PLATFORM_ROTATING_WRITER_H_
#define PREFER_PLATFORM_ROTATING_WRITER_H_

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/status.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace prefer {

inline constexpr std::int64_t kMegabyte = 1048576;

struct RotatingWriterOptions {
  std::filesystem::path filename;            // the active file
  std::int64_t max_bytes = 100 * kMegabyte;  // size limit of the active file
  std::int64_t max_age_days = 0;             // 0: backups never expire
  std::int64_t max_backups = 0;              // 0: every backup stays
  bool local_time = false;  // backup names in local time, else UTC
  bool compress = false;    // gzip backups
  // The clock; tests set their own. Empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
};

// The name parts of a log file: "dir/app.log" has the stem "app" and the
// extension ".log" (from the last dot of the file name; may be empty).
struct BackupName {
  // The backup name of `active` for a rotation at `when`.
  static std::string For(const std::filesystem::path& active,
                         std::chrono::system_clock::time_point when,
                         bool local_time);
  // The time in a backup name of `active`, when `file_name` (a bare name,
  // optionally ending in ".gz") has the backup form.
  static std::optional<std::chrono::system_clock::time_point> Parse(
      const std::filesystem::path& active, std::string_view file_name,
      bool local_time);
};

class RotatingWriter : public LogSink {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  // Waits for a running clean-up to end.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens (or creates, with its folders) the active file now, so that a
  // location the writer cannot use is told at start-up, not lost line by
  // line later. Fails, naming the path and the reason, when the name is
  // taken by something that is not a regular file (a folder) or the file
  // cannot be created or opened for appending.
  Status Open();

  // Writes one line; false when it was refused (longer than the limit) or
  // could not be written. A refused line is lost, and counted in the
  // process metric "prefer_node_log_lines_dropped_total".
  bool Write(std::string_view line) override;

  // Blocks until no clean-up is pending or running. For tests.
  void WaitForCleanup() EXCLUDES(cleanup_mu_);

  const RotatingWriterOptions& options() const { return options_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  bool OpenExistingOrNew(std::int64_t line_size);
  bool Rotate();
  bool OpenNew();
  bool WriteLine(std::string_view line);
  // The backup path for a rotation now; empty when none is free.
  std::filesystem::path FreeBackupPath() const;
  void RequestCleanup() EXCLUDES(cleanup_mu_);
  void CleanupLoop() EXCLUDES(cleanup_mu_);
  void CleanupOnce();

  const RotatingWriterOptions options_;
  // Used by Write only, which its callers serialise.
  UniqueFd file_;
  std::int64_t size_ = 0;

  Mutex cleanup_mu_;
  CondVar cleanup_cv_;
  bool cleanup_pending_ GUARDED_BY(cleanup_mu_) = false;
  bool cleanup_running_ GUARDED_BY(cleanup_mu_) = false;
  bool stopping_ GUARDED_BY(cleanup_mu_) = false;
  // Started at the first clean-up.
  std::thread cleanup_thread_ GUARDED_BY(cleanup_mu_);
};

// The number of log lines the log files of this process refused or could
// not write since it started (the metric above).
std::uint64_t DroppedLogLines();

// Compresses `source` into `target` in gzip form, with the permissions of
// `source`; removes `source` when done. On failure `target` is removed and
// `source` kept.
bool GzipFile(const std::filesystem::path& source,
              const std::filesystem::path& target);

}  // namespace prefer

#endif  // PREFER_PLATFORM_ROTATING_WRITER_H_
