/*
 * Decides which folder holds the node's state and refuses one that could never work. A configured
 * value is used as it stands; otherwise the folder is derived from the log file's path. The
 * candidate then goes through length checks, which need only the text, and a walk down the path
 * that looks at each existing part. The outcome is either the path or a message telling the
 * operator what to change; no folder is made here, so the answer can go stale if the file system
 * changes afterwards.
 */
#include "journal/state_dir.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/config.h"
#include "platform/log_settings.h"

namespace prefer {
namespace fs = std::filesystem;

namespace {

// "stateDir: state folder /x/y", or, for the default, "stateDir is not set:
// state folder /x/y (beside the log file)".
std::string Naming(const std::string& configured, const fs::path& dir) {
  if (!configured.empty()) return "stateDir: state folder " + dir.string();
  return "stateDir is not set: state folder " + dir.string() +
         " (beside the log file)";
}

// Follows one step only, so for a chain of links it names the next link, not the end. It serves
// error messages, hence "?" instead of a failure.
std::string LinkTarget(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string("?") : target.string();
}

// What stands in the way of using or creating `dir`, found without changing
// anything: names the system refuses, links that lead nowhere, files where
// folders must be. Permissions and the journal are checked when it is used.
Status PathProblem(const std::string& configured, const fs::path& dir) {
  const std::string what = Naming(configured, dir);
  const std::string text = dir.string();
  // PATH_MAX counts the closing NUL, hence >=: where it is 4096, a path of 4095 bytes passes and
  // one of 4096 is refused.
  if (text.size() >= PATH_MAX) {
    return Status::Invalid(what + " cannot be created: its path is " +
                           std::to_string(text.size()) +
                           " bytes long, more than the " +
                           std::to_string(PATH_MAX - 1) +
                           " a path may have: choose a shorter one");
  }
  for (const fs::path& part : dir) {
    const std::string name = part.string();
    // NAME_MAX leaves the NUL out, so here a name of exactly that length is still allowed.
    if (name.size() > NAME_MAX) {
      return Status::Invalid(
          what + " cannot be created: the name \"" + name.substr(0, 32) +
          "...\" is " +
          std::to_string(name.size()) + " bytes long, more than the " +
          std::to_string(NAME_MAX) +
          " a folder name may have: choose a shorter name");
    }
  }
  // Grows one part at a time: for /a/b/c it looks at /, /a, /a/b and /a/b/c, so the message can
  // name the first part that is in the way.
  fs::path prefix;
  for (auto it = dir.begin(); it != dir.end(); ++it) {
    prefix /= *it;
    const bool last = std::next(it) == dir.end();
    struct stat st {};
    // lstat, because stat would report ENOENT for a link with a missing target, and the next line
    // would take it for a folder yet to be created.
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT) return Status::Ok();  // created from here on
      return Status::Invalid(what + " cannot be created: " + prefix.string() +
                             " cannot be looked at: " + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      struct stat target {};
      if (::stat(prefix.c_str(), &target) != 0) {
        // Saved at once: building the message and reading the link may change errno.
        const int err = errno;
        const std::string link = prefix.string() +
                                 " is a symbolic link to " +
                                 LinkTarget(prefix);
        if (err == ELOOP) {
          return Status::Invalid(what + " cannot be created: " + link +
                                 ", a loop of links: point the link at a "
                                 "folder, or set stateDir to a folder");
        }
        return Status::Invalid(
            what + " cannot be created: " + link + ", which does not exist (" +
            std::strerror(err) +
            "), so the folder cannot be created there: create the link's "
            "target as a folder, remove the link, or set stateDir to "
            "another folder");
      }
      // From here the link counts as what it points at, so a link to a folder passes and a link to
      // a file is refused below.
      st = target;
    }
    if (!S_ISDIR(st.st_mode)) {
      if (last) {
        return Status::Invalid(what + " is not a folder: " + prefix.string() +
                               " is a file; move it away, or set stateDir "
                               "to a folder");
      }
      return Status::Invalid(what + " cannot be created: " + prefix.string() +
                             ", a part of its path, is a file, not a folder");
    }
  }
  return Status::Ok();
}

}  // namespace

fs::path StateDirFor(const std::string& configured, const fs::path& log_file) {
  if (!configured.empty()) return configured;
  return log_file.parent_path() / (log_file.stem().string() + ".state");
}

Result<fs::path> ResolveStateDir(const std::string& configured,
                                 const fs::path& log_file) {
  // The system would read the name only up to the NUL: another folder.
  if (const std::size_t nul = configured.find('\0');
      nul != std::string::npos) {
    return Status::Invalid("stateDir \"" + configured.substr(0, nul) +
                           "\\0...\" contains a NUL byte, which no folder "
                           "name can hold");
  }
  const fs::path dir = StateDirFor(configured, log_file);
  if (Status s = PathProblem(configured, dir); !s.ok()) return s;
  return dir;
}

// Reads the configuration anew on each call. The log file matters only when stateDir is empty, but
// is worked out either way.
Result<fs::path> ConfiguredStateDir() {
  const RotatingWriterOptions log = WriterOptionsFrom(
      LogSettingsFromSection(ConfigValue(settings::kLogger.path)));
  return ResolveStateDir(ConfigText(settings::kStateDir.path), log.filename);
}

}  // namespace prefer
