#include "journal/state_dir_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "journal/journal.h"

namespace prefer {
namespace fs = std::filesystem;

namespace {

// What a folder the node writes into must allow: creating files in it.
bool MayWriteIn(const fs::path& dir, int* err) {
  if (::access(dir.c_str(), W_OK | X_OK) == 0) return true;
  *err = errno;
  return false;
}

// Whether `dir` exists as a folder the process may write, or could be
// created; `what` names it in the failure ("state folder /x").
Status FolderUsable(const fs::path& dir, const std::string& what) {
  struct stat st {};
  int err = 0;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Status::Error(what + " is not a folder");
    if (!MayWriteIn(dir, &err)) {
      return Status::Error(what + " cannot be written: " + std::strerror(err));
    }
    return Status::Ok();
  }
  if (errno == ENOTDIR) {
    return Status::Error(what + " cannot be created: a part of its path is a "
                         "file, not a folder");
  }
  // Missing: the nearest existing ancestor decides whether it can be made.
  fs::path up = dir;
  for (;;) {
    const fs::path next = up.has_parent_path() ? up.parent_path() : ".";
    if (next == up) break;
    up = next;
    if (::stat(up.c_str(), &st) == 0) break;
    if (errno == ENOTDIR) {
      return Status::Error(what + " cannot be created: a part of its path is "
                           "a file, not a folder");
    }
  }
  if (!S_ISDIR(st.st_mode)) {
    return Status::Error(what + " cannot be created: " + up.string() +
                         " is not a folder");
  }
  if (!MayWriteIn(up, &err)) {
    return Status::Error(what + " cannot be created: " + up.string() +
                         " cannot be written: " + std::strerror(err));
  }
  return Status::Ok();
}

}  // namespace

Status CheckStateDirReadOnly(const fs::path& dir) {
  if (Status s = FolderUsable(dir, "state folder " + dir.string()); !s.ok())
    return s;
  const fs::path file = dir / Journal::kFileName;
  const std::string where = "journal " + file.string();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return Status::Ok();  // made at start
  if (!S_ISREG(st.st_mode)) return Status::Error(where + " is not a file");
  if (::access(file.c_str(), R_OK | W_OK) != 0) {
    return Status::Error(where + " cannot be written: " +
                         std::strerror(errno));
  }
  // The file's header, read as a plain file: opening it with SQLite, even
  // read-only, would create the -wal and -shm files of a journal in WAL mode.
  // An empty file is a journal not yet written.
  if (st.st_size > 0) {
    static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16
    char head[sizeof kMagic] = {};
    std::ifstream in(file, std::ios::binary);
    in.read(head, sizeof head);
    if (!in || std::memcmp(head, kMagic, sizeof kMagic) != 0) {
      return Status::Error(where +
                           " is not a journal of this node: file is not a "
                           "database");
    }
  }
  return Status::Ok();
}

Status CheckLogFileReadOnly(const fs::path& file) {
  const std::string what = "log file " + file.string();
  if (!file.has_filename()) return Status::Error(what + " names no file");
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Status::Error(what +
                           " is a folder or another kind of file, not a log "
                           "file");
    }
    int err = 0;
    // A file that cannot be appended to is moved aside and replaced, which
    // needs the folder.
    if (::access(file.c_str(), W_OK) == 0 ||
        MayWriteIn(file.has_parent_path() ? file.parent_path() : ".", &err)) {
      return Status::Ok();
    }
    return Status::Error(what + " cannot be written: " + std::strerror(err));
  }
  return FolderUsable(file.has_parent_path() ? file.parent_path() : ".",
                      "log folder " + file.parent_path().string());
}

}  // namespace prefer
