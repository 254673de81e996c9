// The journal's tables and their migration: the statements that create
// them in a new file, and the columns added since, which a journal of an
// older node gets (filled in its rows) when it is opened. Private to the
// journal module.
#ifndef PREFER_JOURNAL_JOURNAL_SCHEMA_H_
#define PREFER_JOURNAL_JOURNAL_SCHEMA_H_

#include <string_view>

#include "common/status.h"
#include "journal/sqlite_db.h"

namespace prefer::journal_internal {

// Creates the tables where missing (the first tables; Migrate adds the rest).
extern const char* const kSchema;

// Adds the columns a journal of an older node lacks, and fills them in its
// rows, in one transaction: a crash meanwhile leaves the old journal.
// `where` names the file in messages.
Status Migrate(SqliteDb& db, std::string_view where);

}  // namespace prefer::journal_internal

#endif  // PREFER_JOURNAL_JOURNAL_SCHEMA_H_
