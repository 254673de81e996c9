// Where the node keeps its state (the journal): the start-up key "stateDir"
// when set, else the folder "<log file name without extension>.state" beside
// the log file. One rule for the node and the operator tool. Pure; any
// thread.
#ifndef PREFER_JOURNAL_STATE_DIR_H_
#define PREFER_JOURNAL_STATE_DIR_H_

#include <filesystem>
#include <string>

#include "common/status.h"

namespace prefer {

// `configured`: the value of "stateDir" ("" when not set); `log_file`: the
// active log file.
std::filesystem::path StateDirFor(const std::string& configured,
                                  const std::filesystem::path& log_file);

// StateDirFor, refused (with a message that starts with "stateDir" and says
// what to do) when the folder can be neither used nor created whatever the
// permissions: a NUL byte in the value, a name longer than the system takes,
// a symbolic link that leads nowhere or in a loop, a file where a folder
// must be. Looks without changing anything; the node and the operator tool
// both resolve the folder with it, so they refuse alike.
Result<std::filesystem::path> ResolveStateDir(
    const std::string& configured, const std::filesystem::path& log_file);

// The same, from the main configuration as it reads now (its "stateDir" and
// "logger" section).
// REQUIRES: LoadMainConfiguration has succeeded.
Result<std::filesystem::path> ConfiguredStateDir();

}  // namespace prefer

#endif  // PREFER_JOURNAL_STATE_DIR_H_
