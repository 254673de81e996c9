/*
 * Holds the SQL that brings a journal file to its full layout, in two steps that must run in this
 * order: kSchema creates the first tables where they are absent, then Migrate compares their
 * columns with kAddedColumns and adds those lacking. A new file takes both steps too, so its later
 * columns also come from that list. The macros build UPDATE statements that derive the new columns
 * from text already in the rows.
 */
#include "journal/journal_schema.h"

#include <string>
#include <vector>

namespace prefer::journal_internal {

// Runs at each open, hence IF NOT EXISTS throughout. An edit to a table here therefore does not
// reach a journal that already has it: a new column belongs in kAddedColumns, and a new state
// would still be refused by the old table's CHECK. AUTOINCREMENT keeps the number of a pruned row
// from being given out again.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ranges(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key TEXT NOT NULL,
  payload TEXT NOT NULL,
  sender TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN
    ('queued','processing','announced','done','retrying')),
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  next_attempt_ms INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS ranges_by_state ON ranges(state, seq);
CREATE INDEX IF NOT EXISTS ranges_by_key ON ranges(key);
CREATE TABLE IF NOT EXISTS notifications(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payload TEXT NOT NULL,
  destination TEXT NOT NULL,
  ack_key TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL CHECK(state IN ('pending','delivered','failed')),
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  next_attempt_ms INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '');
CREATE INDEX IF NOT EXISTS notifications_by_state
  ON notifications(state, next_attempt_ms);
CREATE INDEX IF NOT EXISTS notifications_by_key ON notifications(ack_key);
CREATE TABLE IF NOT EXISTS health(
  id INTEGER PRIMARY KEY CHECK(id = 1),
  probed_ms INTEGER NOT NULL);
)sql";

namespace {


// Columns added after the first tables: (table, column, declaration, and
// the statement that fills the column in the rows already there, or null).
// A journal of an older node gets them when it is opened.
struct AddedColumn {
  const char* table;
  const char* column;
  // SQLite adds a NOT NULL column only with a non-null default, so each declaration carries one.
  const char* declaration;
  const char* fill;
};

// The parts of a key "gtid-lteid-stype" in column K of table T (split at its
// first two dashes, identifiers being hexadecimal); all three are '' when
// the key has fewer than two dashes.
#define PREFER_KEY_OK(K)                                                  \
  "instr(" K ", '-') > 0 AND instr(substr(" K ", instr(" K ", '-') + 1), " \
  "'-') > 0"
#define PREFER_KEY_REST(K) "substr(" K ", instr(" K ", '-') + 1)"
// The key 'a1-b2-3' gives gtid 'a1', the rest 'b2-3', then lteid 'b2' and stype '3'. Further
// dashes stay in stype, since only the first two split.
#define PREFER_FILL_KEY_PARTS(T, K)                                         \
  "UPDATE " T " SET gtid = CASE WHEN " PREFER_KEY_OK(K)                     \
  " THEN substr(" K ", 1, instr(" K ", '-') - 1) ELSE '' END, "             \
  "lteid = CASE WHEN " PREFER_KEY_OK(K) " THEN substr(" PREFER_KEY_REST(K)  \
  ", 1, instr(" PREFER_KEY_REST(K) ", '-') - 1) ELSE '' END, "              \
  "stype = CASE WHEN " PREFER_KEY_OK(K) " THEN substr(" PREFER_KEY_REST(K)  \
  ", instr(" PREFER_KEY_REST(K) ", '-') + 1) ELSE '' END"

// The host and port of a destination "1.2.3.4:5" or "[::1]:5"; '' and 0
// when it has no port.
#define PREFER_DEST_HEAD "rtrim(destination, '0123456789')"
#define PREFER_DEST_OK                                            \
  "substr(" PREFER_DEST_HEAD ", -1) = ':' AND length(" PREFER_DEST_HEAD \
  ") < length(destination)"
#define PREFER_DEST_HOST \
  "substr(" PREFER_DEST_HEAD ", 1, length(" PREFER_DEST_HEAD ") - 1)"

// Columns are added and filled in this order. The stype fill also writes gtid and lteid, so those
// two must stand before it in each table. The host fill drops brackets: '[::1]:5' is stored as
// '::1' and port 5.
constexpr AddedColumn kAddedColumns[] = {
    {"notifications", "passed", "INTEGER NOT NULL DEFAULT 0", nullptr},
    {"ranges", "resume_after", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"ranges", "gtid", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"ranges", "lteid", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"ranges", "stype", "TEXT NOT NULL DEFAULT ''",
     PREFER_FILL_KEY_PARTS("ranges", "key")},
    {"notifications", "gtid", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"notifications", "lteid", "TEXT NOT NULL DEFAULT ''", nullptr},
    {"notifications", "stype", "TEXT NOT NULL DEFAULT ''",
     PREFER_FILL_KEY_PARTS("notifications", "ack_key")},
    {"notifications", "host", "TEXT NOT NULL DEFAULT ''",
     "UPDATE notifications SET host = CASE WHEN " PREFER_DEST_OK
     " THEN (CASE WHEN " PREFER_DEST_HOST " LIKE '[%]' THEN substr("
     PREFER_DEST_HOST ", 2, length(" PREFER_DEST_HOST ") - 2) ELSE "
     PREFER_DEST_HOST " END) ELSE '' END"},
    {"notifications", "port", "INTEGER NOT NULL DEFAULT 0",
     "UPDATE notifications SET port = CASE WHEN " PREFER_DEST_OK
     " THEN CAST(substr(destination, length(" PREFER_DEST_HEAD
     ") + 1) AS INTEGER) ELSE 0 END"},
};

#undef PREFER_KEY_OK
#undef PREFER_KEY_REST
#undef PREFER_FILL_KEY_PARTS
#undef PREFER_DEST_HEAD
#undef PREFER_DEST_OK
#undef PREFER_DEST_HOST

}  // namespace

Status Migrate(SqliteDb& db, std::string_view where) {
  std::vector<const AddedColumn*> missing;
  for (const AddedColumn& c : kAddedColumns) {
    bool present = false;
    {
      SqliteDb::Stmt s(db, std::string("PRAGMA table_info(") + c.table + ")");
      if (!s.ok()) return db.Error(where);
      for (int rc = s.Step(); rc == SQLITE_ROW; rc = s.Step()) {
        // Column 1 of a table_info row is the column's name.
        if (s.Text(1) == c.column) present = true;
      }
    }
    if (!present) missing.push_back(&c);
  }
  if (missing.empty()) return Status::Ok();
  db.statements.clear();  // the tables change under them
  // Takes the write lock at once, so the changes below do not begin as a read that must be
  // upgraded later.
  if (Status st = db.Exec("BEGIN IMMEDIATE", where); !st.ok()) return st;
  Status st = Status::Ok();
  for (const AddedColumn* c : missing) {
    const std::string sql = std::string("ALTER TABLE ") + c->table +
                            " ADD COLUMN " + c->column + " " +
                            c->declaration;
    st = db.Exec(sql.c_str(), where);
    // The fill runs straight after its own column is added, inside the same transaction, so no
    // committed journal has the column with its old rows unfilled.
    if (st.ok() && c->fill != nullptr) st = db.Exec(c->fill, where);
    if (!st.ok()) break;
  }
  if (st.ok()) st = db.Exec("COMMIT", where);
  // Also reached when COMMIT itself fails. The rollback's result is dropped so that the caller
  // gets the first error.
  if (!st.ok()) (void)db.Exec("ROLLBACK", where);
  return st;
}

}  // namespace prefer::journal_internal
