// RotatingWriter: the log file sink. Appends whole lines to one active file;
// when a line would take the file past its byte limit the file is moved to a
// time-stamped backup ("app-2024-05-01T13-45-07.123.log") and a fresh one is
// started. Old backups are removed or gzip-compressed by a clean-up that runs
// on the writer's own background thread, one run at a time.
//
// Lines are gathered in memory and written in batches, one write(2) per
// batch: a batch goes out at the latest `batch_interval` after its first
// line (by the writer's flush thread), at once when it passes
// kLogBatchBytes, before every rotation and on Flush. The rotation decisions
// are still made line by line, on the size the file will have once the batch
// is out, so the same lines end in the same files as when each line was
// written on its own. A process that is killed loses at most the lines of
// the last `batch_interval`.
//
// The writer owns its file and its two threads. Every member may be called
// from any thread; lines are kept in the order their Write calls took the
// writer's lock.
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
// A batch of lines this large is written at once.
inline constexpr std::size_t kLogBatchBytes = 64 * 1024;

struct RotatingWriterOptions {
  std::filesystem::path filename;            // the active file
  std::int64_t max_bytes = 100 * kMegabyte;  // size limit of the active file
  std::int64_t max_age_days = 0;             // 0: backups never expire
  std::int64_t max_backups = 0;              // 0: every backup stays
  bool local_time = false;  // backup names in local time, else UTC
  bool compress = false;    // gzip backups
  // The longest a written line waits in memory before it is in the file.
  std::chrono::milliseconds batch_interval{50};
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
  // Writes the lines still in memory and waits for a running clean-up to
  // end.
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Opens (or creates, with its folders) the active file now, so that a
  // location the writer cannot use is told at start-up, not lost line by
  // line later. Fails, naming the path and the reason, when the name is
  // taken by something that is not a regular file (a folder) or the file
  // cannot be created or opened for appending. Opening early changes no
  // rotation: the first line still gets the first line's check.
  Status Open() EXCLUDES(mu_);

  // Takes one line; false when it was refused (longer than the limit) or the
  // file it belongs in could not be opened or rotated. A line that is
  // refused, or taken and then cannot be written, is lost and counted in the
  // process metric "prefer_node_log_lines_dropped_total".
  bool Write(std::string_view line) override EXCLUDES(mu_);

  // Writes the lines gathered so far, now.
  void Flush() override EXCLUDES(mu_);

  // Blocks until no clean-up (removal or compression of backups) is pending
  // or running, so that a process that ends next leaves whole files behind.
  void WaitForBackgroundWork() override EXCLUDES(cleanup_mu_);
  void WaitForCleanup() EXCLUDES(cleanup_mu_) { WaitForBackgroundWork(); }

  const RotatingWriterOptions& options() const { return options_; }

 private:
  std::chrono::system_clock::time_point Now() const;
  bool WriteLine(std::string_view line) REQUIRES(mu_);
  bool OpenExistingOrNew() REQUIRES(mu_);
  bool Rotate() REQUIRES(mu_);
  bool OpenNew() REQUIRES(mu_);
  // Writes the batch in one call; the lines that could not be written are
  // counted as dropped.
  void FlushLocked() REQUIRES(mu_);
  void StartFlushThreadLocked() REQUIRES(mu_);
  void FlushLoop() EXCLUDES(mu_);
  // The backup path for a rotation now; empty when none is free.
  std::filesystem::path FreeBackupPath() const;
  void RequestCleanup() EXCLUDES(cleanup_mu_);
  void CleanupLoop() EXCLUDES(cleanup_mu_);
  void CleanupOnce();

  const RotatingWriterOptions options_;

  Mutex mu_ ACQUIRED_BEFORE(cleanup_mu_);
  CondVar batch_cv_;  // a first line in an empty batch, or stopping
  UniqueFd file_ GUARDED_BY(mu_);
  // The size the file has once the batch is written.
  std::int64_t size_ GUARDED_BY(mu_) = 0;
  // An existing file was opened and no line has been taken since: the next
  // line gets the first line's check ("at least" the limit).
  bool first_line_ GUARDED_BY(mu_) = false;
  std::string batch_ GUARDED_BY(mu_);
  // The end of each line in batch_.
  std::vector<std::size_t> batch_ends_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point batch_started_ GUARDED_BY(mu_);
  bool flush_stopping_ GUARDED_BY(mu_) = false;
  // Started with the first batch; when it cannot be started every line is
  // written at once.
  std::thread flush_thread_ GUARDED_BY(mu_);
  bool flush_thread_failed_ GUARDED_BY(mu_) = false;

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
// `source`; removes `source` when done. The gzip form is written under a
// temporary name (`target` plus ".tmp") and renamed to `target` only when it
// is whole, so `target` is never empty or partial. On failure the temporary
// file is removed and `source` kept.
bool GzipFile(const std::filesystem::path& source,
              const std::filesystem::path& target);

}  // namespace prefer

#endif  // PREFER_PLATFORM_ROTATING_WRITER_H_
