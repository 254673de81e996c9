// One node per state folder: a node holds an exclusive lock (flock) on the
// file "node.lock" in its state folder for as long as it runs, so a second
// node started on the same folder is refused before it touches the journal.
// The lock goes with the process, however it ends. The operator's tool asks
// who holds it with ProbeStateDirLock, which creates and locks nothing.
#ifndef PREFER_JOURNAL_STATE_LOCK_H_
#define PREFER_JOURNAL_STATE_LOCK_H_

#include <sys/types.h>

#include <filesystem>
#include <memory>

#include "common/status.h"
#include "platform/mutex.h"
#include "platform/unique_fd.h"

namespace prefer {

class StateDirLock {
 public:
  static constexpr const char* kFileName = "node.lock";

  // Creates the folder when missing (as PrepareStateDir) and takes the lock.
  // Fails, naming the folder and, where it can tell, the process that holds
  // it, when another process holds it.
  static Result<std::unique_ptr<StateDirLock>> Acquire(
      const std::filesystem::path& dir);
  ~StateDirLock();
  StateDirLock(const StateDirLock&) = delete;
  StateDirLock& operator=(const StateDirLock&) = delete;

  // When the lock file (or the whole folder) was removed, the lock no longer
  // keeps a second node out: takes it again on a new file. Ok when the lock
  // is held on the file at the path. Any thread.
  Status Refresh() EXCLUDES(mu_);

 private:
  StateDirLock(std::filesystem::path dir, UniqueFd fd);

  const std::filesystem::path dir_;
  Mutex mu_;
  UniqueFd fd_ GUARDED_BY(mu_);
};

// Who holds the lock of a state folder: nobody, or a process (pid 0 when it
// cannot be told).
struct StateDirHolder {
  bool held = false;
  pid_t pid = 0;
};

// Read-only: whether a process holds the lock of `dir` (from the kernel's
// table of locks); creates, opens for writing and locks nothing. A folder or
// lock file that does not exist is held by nobody.
Result<StateDirHolder> ProbeStateDirLock(const std::filesystem::path& dir);

}  // namespace prefer

#endif  // PREFER_JOURNAL_STATE_LOCK_H_
