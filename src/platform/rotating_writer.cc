#include "platform/rotating_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "platform/metrics.h"
#include "platform/sys_call.h"
#include "platform/time_text.h"
#include "platform/write_all.h"

namespace prefer {
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kGzSuffix = ".gz";
// A compression in progress writes here; a name no backup has.
constexpr std::string_view kTempSuffix = ".tmp";
// "2006-01-02T15-04-05.000": 23 characters.
constexpr std::size_t kStampLength = 23;

// "app.log" -> {"app", ".log"}; the extension runs from the last dot.
std::pair<std::string, std::string> SplitName(const fs::path& active) {
  std::string name = active.filename().string();
  // Only the last dot counts: "app.2.log" gives "app.2" and ".log", and a name without a dot is
  // all stem.
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Reads `n` decimal digits at `s[pos]`; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t pos, std::size_t n) {
  // The caller must have checked that `pos + n` lies within `s`; ParseStamp does so by its length
  // test.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Parses "2006-01-02T15-04-05.000" strictly.
std::optional<Clock::time_point> ParseStamp(std::string_view s,
                                            bool local_time) {
  if (s.size() != kStampLength) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-' || s[19] != '.') {
    return std::nullopt;
  }
  int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2),
      second = Digits(s, 17, 2);
  int millis = Digits(s, 20, 3);
  // A -1 from Digits fails these ranges too. The month must be proven 1 to 12 here, because DaysIn
  // uses it as an array index.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || millis < 0) {
    return std::nullopt;
  }
  // Without this test the conversion below would quietly turn 2023-02-29 into 1 March.
  if (day > DaysIn(year, month)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving applies at that local time.
  tm.tm_isdst = -1;
  std::time_t t = local_time ? std::mktime(&tm) : timegm(&tm);
  return Clock::from_time_t(t) + std::chrono::milliseconds(millis);
}

// mkdir -p with permissions 0755 for every folder it creates.
bool MakeDirs(const fs::path& dir) {
  // A bare file name has no parent path; it lives in the current folder, which needs no creating.
  if (dir.empty()) return true;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir &&
      !MakeDirs(dir.parent_path())) {
    return false;
  }
  if (::mkdir(dir.c_str(), 0755) == 0) return true;
  // Another process may have made the folder between the stat and the mkdir; that is as good as
  // making it here, provided it is a folder.
  return errno == EEXIST && ::stat(dir.c_str(), &st) == 0 &&
         S_ISDIR(st.st_mode);
}

Counter& DroppedLines() {
  static Counter& dropped = MetricRegistry::Global().GetCounter(
      "prefer_node_log_lines_dropped_total",
      "Log lines the log file refused (longer than maxsize) or could not "
      "write; they are lost.");
  return dropped;
}

// Whether `path` names something that is not a regular file (after links).
bool TakenByOther(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

struct GzCloser {
  void operator()(gzFile f) const noexcept { gzclose(f); }
};

}  // namespace

std::string BackupName::For(const fs::path& active, Clock::time_point when,
                            bool local_time) {
  auto [stem, ext] = SplitName(active);
  std::time_t secs = Clock::to_time_t(when);
  auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
      when.time_since_epoch());
  long long millis = since_epoch.count() % 1000;
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  const std::tm tm =
      CalendarTime(secs, local_time ? TimeZone::kLocal : TimeZone::kUtc);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03lld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, millis);
  return stem + "-" + stamp + ext;
}

std::optional<Clock::time_point> BackupName::Parse(const fs::path& active,
                                                   std::string_view file_name,
                                                   bool local_time) {
  const auto split = SplitName(active);
  const std::string prefix = split.first + "-";
  const auto& ext = split.second;
  auto plain_form =
      [&](std::string_view name) -> std::optional<Clock::time_point> {
    // The exact length comes first: it keeps the substr calls in range and turns away names with
    // anything extra between the prefix and the stamp.
    if (name.size() != prefix.size() + kStampLength + ext.size())
      return std::nullopt;
    if (name.substr(0, prefix.size()) != prefix) return std::nullopt;
    if (name.substr(name.size() - ext.size()) != ext) return std::nullopt;
    return ParseStamp(name.substr(prefix.size(), kStampLength), local_time);
  };
  if (auto t = plain_form(file_name)) return t;
  if (file_name.size() > kGzSuffix.size() &&
      file_name.substr(file_name.size() - kGzSuffix.size()) == kGzSuffix) {
    return plain_form(file_name.substr(0, file_name.size() - kGzSuffix.size()));
  }
  return std::nullopt;
}

bool GzipFile(const fs::path& source, const fs::path& target) {
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return false;
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  fs::path temp = target;
  temp += kTempSuffix;
  UniqueFd out(
      ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, mode));
  if (!out) return false;
  ::fchmod(out.get(), mode);
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
    // Not permitted for other owners; the file stays ours.
  }
  // gzclose closes the descriptor; a duplicate stays for the fsync below.
  UniqueFd sync_fd(::dup(out.get()));
  std::unique_ptr<gzFile_s, GzCloser> gz(gzdopen(out.get(), "wb"));
  if (!gz || !sync_fd) {
    ::unlink(temp.c_str());
    return false;
  }
  out.Release();  // gzclose closes it now
  bool ok = true;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n =
        RetryOnEintr([&] { return ::read(in.get(), buf, sizeof buf); });
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (gzwrite(gz.get(), buf, static_cast<unsigned>(n)) !=
        static_cast<int>(n)) {
      ok = false;
      break;
    }
  }
  if (gzclose(gz.release()) != Z_OK) ok = false;
  // Whole on disk before it takes the backup's place.
  if (ok && ::fsync(sync_fd.get()) != 0) ok = false;
  if (!ok || ::rename(temp.c_str(), target.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return ::unlink(source.c_str()) == 0;
}

RotatingWriter::RotatingWriter(RotatingWriterOptions options)
    : options_(std::move(options)) {
  DroppedLines();  // the series exists from the first scrape on
}

std::uint64_t DroppedLogLines() { return DroppedLines().Get(); }

Status RotatingWriter::Open() {
  const fs::path& name = options_.filename;
  if (name.empty() || !name.has_filename()) {
    return Status::Error("log file \"" + name.string() +
                         "\" names no file");
  }
  if (TakenByOther(name)) {
    return Status::Error("log file " + name.string() +
                         " is a folder or another kind of file, not a log "
                         "file; it is left as it is");
  }
  const fs::path dir = name.parent_path();
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return Status::Error("log folder " + dir.string() + " is not a folder");
  }
  errno = 0;
  if (!MakeDirs(dir)) {
    const int err = errno;
    return Status::Error("log folder " + dir.string() + " cannot be created: " +
                         (err != 0 ? std::strerror(err)
                                   : "a part of its path is not a folder"));
  }
  MutexLock lock(&mu_);
  if (file_) return Status::Ok();
  errno = 0;
  if (!OpenExistingOrNew()) {
    const int err = errno;
    return Status::Error("log file " + name.string() + " cannot be written" +
                         (err != 0 ? std::string(": ") + std::strerror(err)
                                   : std::string()));
  }
  return Status::Ok();
}

RotatingWriter::~RotatingWriter() {
  std::thread flusher;
  {
    MutexLock lock(&mu_);
    flush_stopping_ = true;
    flusher = std::move(flush_thread_);
  }
  batch_cv_.SignalAll();
  if (flusher.joinable()) flusher.join();
  {
    MutexLock lock(&mu_);
    FlushLocked();
  }
  {
    MutexLock lock(&cleanup_mu_);
    stopping_ = true;
  }
  cleanup_cv_.SignalAll();
  if (cleanup_thread_.joinable()) cleanup_thread_.join();
}

Clock::time_point RotatingWriter::Now() const {
  // With an age limit set, the clean-up thread calls this as well as the writing thread, so a
  // custom clock must stand calls from both.
  return options_.now ? options_.now() : Clock::now();
}

bool RotatingWriter::Write(std::string_view line) {
  MutexLock lock(&mu_);
  if (WriteLine(line)) return true;
  DroppedLines().Inc();
  return false;
}

void RotatingWriter::Flush() {
  MutexLock lock(&mu_);
  FlushLocked();
}

bool RotatingWriter::WriteLine(std::string_view line) {
  const auto length = static_cast<std::int64_t>(line.size());
  if (length > options_.max_bytes) return false;
  if (!file_ && !OpenExistingOrNew()) return false;
  // The first line after the file was found in place rotates it when the
  // line would make it reach the limit; every later one when it would pass
  // it.
  const bool first = std::exchange(first_line_, false);
  if (first ? size_ + length >= options_.max_bytes
            : size_ + length > options_.max_bytes) {
    if (!Rotate()) return false;
  }
  const bool was_empty = batch_.empty();
  batch_.append(line);
  batch_ends_.push_back(batch_.size());
  size_ += length;
  if (batch_.size() > kLogBatchBytes || options_.batch_interval.count() <= 0) {
    FlushLocked();
    return true;
  }
  if (was_empty) {
    batch_started_ = std::chrono::steady_clock::now();
    StartFlushThreadLocked();
    if (flush_thread_failed_) {
      FlushLocked();
      return true;
    }
    batch_cv_.SignalAll();
  }
  return true;
}

void RotatingWriter::FlushLocked() {
  if (batch_.empty()) return;
  std::size_t written = 0;
  bool failed = false;
  if (!file_) {
    failed = true;
  } else {
    const int fd = file_.get();
    const char* const data = batch_.data();
    const std::size_t total = batch_.size();
    while (written < total) {
      const ssize_t n = RetryOnEintr(
          [&] { return ::write(fd, data + written, total - written); });
      if (n <= 0) {
        failed = true;
        break;
      }
      written += static_cast<std::size_t>(n);
    }
  }
  if (failed) {
    // Every line not wholly written is lost; the size follows what the file
    // got.
    std::size_t lost = 0;
    for (std::size_t end : batch_ends_) {
      if (end > written) ++lost;
    }
    DroppedLines().Inc(lost);
    size_ -= static_cast<std::int64_t>(batch_.size() - written);
  }
  batch_.clear();
  batch_ends_.clear();
}

void RotatingWriter::StartFlushThreadLocked() {
  if (flush_thread_.joinable() || flush_thread_failed_ || flush_stopping_)
    return;
  try {
    flush_thread_ = std::thread([this] { FlushLoop(); });
  } catch (const std::system_error&) {
    // No thread: lines are written as they come.
    flush_thread_failed_ = true;
  }
}

void RotatingWriter::FlushLoop() {
  MutexLock lock(&mu_);
  while (!flush_stopping_) {
    if (batch_.empty()) {
      batch_cv_.Wait(mu_);
      continue;
    }
    const auto due = batch_started_ + options_.batch_interval;
    if (std::chrono::steady_clock::now() < due) {
      batch_cv_.WaitUntil(mu_, due);
      continue;  // the batch may have been written meanwhile
    }
    FlushLocked();
  }
}

bool RotatingWriter::OpenExistingOrNew() {
  RequestCleanup();
  struct stat st;
  if (::stat(options_.filename.c_str(), &st) != 0) {
    if (errno == ENOENT) return OpenNew();
    return false;
  }
  UniqueFd fd(
      ::open(options_.filename.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  // A file that is there but cannot be opened for appending is moved aside
  // and replaced.
  if (!fd) return OpenNew();
  file_ = std::move(fd);
  size_ = st.st_size;
  first_line_ = true;
  return true;
}

bool RotatingWriter::Rotate() {
  // The lines before this one belong in the file that is moved aside.
  FlushLocked();
  file_.Reset();
  if (!OpenNew()) return false;
  RequestCleanup();
  return true;
}

bool RotatingWriter::OpenNew() {
  const fs::path& name = options_.filename;
  // Only the writer's own file is ever moved aside: a folder (or anything
  // else) that took its name stays where it is, and no line is written.
  if (TakenByOther(name)) {
    errno = EISDIR;
    return false;
  }
  if (!MakeDirs(name.parent_path())) return false;
  mode_t mode = 0600;
  bool had_old = false;
  struct stat st;
  if (::stat(name.c_str(), &st) == 0) {
    had_old = true;
    mode = st.st_mode & 07777;
    fs::path backup = FreeBackupPath();
    if (backup.empty() || ::rename(name.c_str(), backup.c_str()) != 0)
      return false;
  }
  UniqueFd fd(::open(
      name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return false;
  // Exactly the old permissions, whatever the umask says.
  ::fchmod(fd.get(), mode);
  if (had_old && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
    // Only a privileged process may hand a file to another owner.
  }
  file_ = std::move(fd);
  size_ = 0;
  first_line_ = false;
  return true;
}

fs::path RotatingWriter::FreeBackupPath() const {
  const fs::path& name = options_.filename;
  Clock::time_point when = Now();
  // Two rotations within one millisecond would give the same name and the
  // second rename would destroy the first backup: take the next free
  // millisecond instead (also free of a compressed backup of that name).
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path backup =
        name.parent_path() / BackupName::For(name, when, options_.local_time);
    fs::path compressed = backup;
    compressed += kGzSuffix;
    struct stat st;
    // lstat also sees a dangling symbolic link, so such a name counts as taken.
    if (::lstat(backup.c_str(), &st) != 0 &&
        ::lstat(compressed.c_str(), &st) != 0) {
      return backup;
    }
    // The 1000 tries span just under a second: starting at 07.123, the last name tried ends in
    // 08.122.
    when += std::chrono::milliseconds(1);
  }
  return {};
}

void RotatingWriter::RequestCleanup() {
  if (options_.max_backups <= 0 && options_.max_age_days <= 0 &&
      !options_.compress) {
    return;
  }
  MutexLock lock(&cleanup_mu_);
  // Requests are a flag, not a count: several made before a run starts are served by that one run.
  cleanup_pending_ = true;
  if (!cleanup_thread_.joinable()) {
    try {
      cleanup_thread_ = std::thread([this] { CleanupLoop(); });
    } catch (const std::system_error&) {
      // No thread now: the request stays pending for the next rotation.
      return;
    }
  }
  cleanup_cv_.SignalAll();
}

void RotatingWriter::WaitForBackgroundWork() {
  MutexLock lock(&cleanup_mu_);
  if (!cleanup_thread_.joinable()) return;
  while (cleanup_pending_ || cleanup_running_) cleanup_cv_.Wait(cleanup_mu_);
}

void RotatingWriter::CleanupLoop() {
  for (;;) {
    {
      MutexLock lock(&cleanup_mu_);
      while (!cleanup_pending_ && !stopping_) cleanup_cv_.Wait(cleanup_mu_);
      if (!cleanup_pending_) break;  // stopping, nothing left to do
      // Cleared before the run, so a rotation that happens during it sets the flag again and gets
      // a run of its own.
      cleanup_pending_ = false;
      cleanup_running_ = true;
    }
    try {
      CleanupOnce();
    } catch (const std::exception&) {
      // The top of the clean-up thread: allocation and zlib's buffers can
      // throw std::bad_alloc. A clean-up that fails leaves the backups for
      // the next one.
    }
    MutexLock lock(&cleanup_mu_);
    cleanup_running_ = false;
    cleanup_cv_.SignalAll();
  }
}

void RotatingWriter::CleanupOnce() {
  struct Backup {
    fs::path path;
    std::string name;
    Clock::time_point time;
  };
  fs::path dir = options_.filename.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::vector<Backup> files;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    // A compression that was cut short (the process was killed) left its
    // temporary file; its backup is still there and is compressed again.
    if (name.size() > kTempSuffix.size() &&
        name.compare(name.size() - kTempSuffix.size(), kTempSuffix.size(),
                     kTempSuffix) == 0) {
      const std::string_view stem =
          std::string_view(name).substr(0, name.size() - kTempSuffix.size());
      if (stem.ends_with(kGzSuffix) &&
          BackupName::Parse(options_.filename, stem, options_.local_time)) {
        std::error_code remove_ec;
        fs::remove(it->path(), remove_ec);
      }
      continue;
    }
    if (auto t =
            BackupName::Parse(options_.filename, name, options_.local_time)) {
      files.push_back({it->path(), std::move(name), *t});
    }
  }
  // Newest first; names break ties so the order does not depend on the
  // directory's.
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.name > b.name;
  });

  auto is_gz = [](const std::string& name) {
    return name.size() >= kGzSuffix.size() &&
           name.compare(name.size() - kGzSuffix.size(), kGzSuffix.size(),
                        kGzSuffix) == 0;
  };
  std::vector<Backup> remove;
  if (options_.max_backups > 0 &&
      options_.max_backups < static_cast<std::int64_t>(files.size())) {
    // A backup and its compressed form count as one.
    std::set<std::string> kept;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      std::string base =
          is_gz(f.name) ? f.name.substr(0, f.name.size() - kGzSuffix.size())
                        : f.name;
      kept.insert(base);
      if (static_cast<std::int64_t>(kept.size()) > options_.max_backups) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  if (options_.max_age_days > 0) {
    // Past a few thousand years every backup is young; the cap keeps the
    // arithmetic from overflowing.
    std::int64_t days = std::min<std::int64_t>(options_.max_age_days, 1000000);
    auto cutoff = Now() - std::chrono::hours(24) * days;
    std::vector<Backup> remaining;
    for (Backup& f : files) {
      if (f.time < cutoff) {
        remove.push_back(std::move(f));
      } else {
        remaining.push_back(std::move(f));
      }
    }
    files = std::move(remaining);
  }
  for (const Backup& f : remove) fs::remove(f.path, ec);
  if (options_.compress) {
    for (const Backup& f : files) {
      if (is_gz(f.name)) continue;
      fs::path target = f.path;
      target += kGzSuffix;
      GzipFile(f.path, target);
    }
  }
}

}  // namespace prefer
