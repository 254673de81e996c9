// The start-up checks of the node's state folder, its journal and its log
// file, made without changing anything: nothing is created, opened for
// writing or moved. For the operator tool, which must say before a start
// what the node's start-up would refuse, beside a node that may be running.
// Any thread.
#ifndef PREFER_JOURNAL_STATE_DIR_CHECK_H_
#define PREFER_JOURNAL_STATE_DIR_CHECK_H_

#include <filesystem>

#include "common/status.h"

namespace prefer {

// Whether the node could use `dir` as its state folder: an existing folder
// it may write, or one it could create (its nearest existing ancestor is a
// folder it may write); and a journal.db in it, when there is one, that is a
// file the node may write and that reads as a database.
Status CheckStateDirReadOnly(const std::filesystem::path& dir);

// Whether the log writer could open `file` at start-up: no folder or other
// non-file in its place, and a file it may append to or a folder where it
// may create one (with the folders leading to it).
Status CheckLogFileReadOnly(const std::filesystem::path& file);

}  // namespace prefer

#endif  // PREFER_JOURNAL_STATE_DIR_CHECK_H_
