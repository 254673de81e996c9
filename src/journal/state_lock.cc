/*
 * Keeps a second node off a state folder with an flock on a file inside it. Taking the lock
 * prepares the folder, opens the file and locks it without waiting; the open descriptor then
 * carries the lock for the object's life. Since the lock belongs to the file and not to its name,
 * Refresh compares the two and locks anew when they part. Finding the holder, for a refusal or for
 * a probe, goes through the kernel's lock table, matched by device and inode.
 */
#include "journal/state_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "journal/journal.h"

namespace prefer {

namespace {

// The holder of an flock on the file with this identity, from /proc/locks
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiting requests are
// marked "->" and skipped).
StateDirHolder HolderOf(dev_t dev, ino_t ino) {
  StateDirHolder out;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, kind, mode, access, pid, where;
    fields >> id >> kind;
    // Checked before the other fields are read, because the marker shifts them all by one place.
    if (kind == "->") continue;
    fields >> mode >> access >> pid >> where;
    if (kind != "FLOCK") continue;
    unsigned major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: 08:01:5678 gives major 8, minor 1,
    // inode 5678.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major_no, &minor_no,
                    &inode) != 3) {
      continue;
    }
    if (makedev(major_no, minor_no) != dev ||
        static_cast<ino_t>(inode) != ino) {
      continue;
    }
    out.held = true;
    try {
      out.pid = static_cast<pid_t>(std::stol(pid));
    } catch (...) {  // std::stol: no number there, or one out of range
      // The lock is still reported as held; 0 only says that the holder is unknown.
      out.pid = 0;
    }
    return out;
  }
  return out;
}

std::string InUseMessage(const std::filesystem::path& dir, pid_t pid) {
  std::string text = "state folder " + dir.string() +
                     " is in use by another node";
  if (pid > 0) text += " (pid " + std::to_string(pid) + ")";
  return text + ": one node per state folder; give this node its own stateDir";
}

// Opens (creating) the lock file and takes the lock: the descriptor, or why
// not.
Result<UniqueFd> TakeLock(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / StateDirLock::kFileName;
  // No O_TRUNC: the file may belong to a running node, whose pid must survive a refused attempt.
  // O_CLOEXEC keeps the descriptor, and the lock with it, from living on in a program this process
  // executes.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    return Status::Error("state folder " + dir.string() + ": lock file " +
                         file.string() +
                         " cannot be opened: " + std::strerror(errno));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    pid_t pid = 0;
    if (struct stat st {}; e == EWOULDBLOCK && ::fstat(fd.get(), &st) == 0) {
      pid = HolderOf(st.st_dev, st.st_ino).pid;
    }
    return Status::Error(e == EWOULDBLOCK
                             ? InUseMessage(dir, pid)
                             : "state folder " + dir.string() +
                                   ": lock file cannot be locked: " +
                                   std::strerror(e));
  }
  // The holder's pid in the file, for people; the lock itself is the truth.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, or a shorter pid would leave old digits behind: "99" written over "12345" would
  // read 99, then 45. A failure is ignored, as the lock is already held.
  if (::ftruncate(fd.get(), 0) == 0) {
    (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  return fd;
}

}  // namespace

StateDirLock::StateDirLock(std::filesystem::path dir, UniqueFd fd)
    : dir_(std::move(dir)), fd_(std::move(fd)) {}

// Closing the descriptor gives up the lock; the file itself stays for the next start.
StateDirLock::~StateDirLock() {
  MutexLock hold(&mu_);
  fd_.Reset();
}

Result<std::unique_ptr<StateDirLock>> StateDirLock::Acquire(
    const std::filesystem::path& dir) {
  if (Status s = PrepareStateDir(dir); !s.ok()) return s;
  Result<UniqueFd> fd = TakeLock(dir);
  if (!fd.ok()) return fd.status();
  return std::unique_ptr<StateDirLock>(
      new StateDirLock(dir, std::move(fd).value()));
}

Status StateDirLock::Refresh() {
  MutexLock hold(&mu_);
  const std::filesystem::path file = dir_ / kFileName;
  struct stat at {};
  struct stat held {};
  // A path that exists is not enough: a file deleted and made again has another identity, and the
  // lock held on the old one would not stop a node locking the new.
  if (fd_ && ::stat(file.c_str(), &at) == 0 &&
      ::fstat(fd_.get(), &held) == 0 && at.st_dev == held.st_dev &&
      at.st_ino == held.st_ino) {
    return Status::Ok();
  }
  if (Status s = PrepareStateDir(dir_); !s.ok()) return s;
  Result<UniqueFd> fd = TakeLock(dir_);
  // On failure fd_ keeps the old descriptor, so a later call can try again.
  if (!fd.ok()) return fd.status();
  fd_ = std::move(fd).value();  // closes the lock of the removed file
  return Status::Ok();
}

// Goes by the lock table, not by the pid written in the file, which remains after its node has
// ended.
Result<StateDirHolder> ProbeStateDirLock(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / StateDirLock::kFileName;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return StateDirHolder{};
    return Status::Error("lock file " + file.string() +
                         " cannot be read: " + std::strerror(errno));
  }
  return HolderOf(st.st_dev, st.st_ino);
}

}  // namespace prefer
