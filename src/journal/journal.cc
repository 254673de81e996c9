/*
 * Keeps received ranges and outgoing notifications in one SQLite file, so that both survive a
 * restart. Open prepares the folder, then opens, checks and migrates the file through
 * OpenConnection before a Journal exists; after that the statements run on that one connection
 * with mu_ held. Commit writes ranges, notifications and deliveries in a single transaction, and
 * AddRanges, AddBatch and MarkDelivered are thin callers of it. Changes to ranges and
 * notifications report their outcome through Noted, which keeps the write health. KeepFileInPlace
 * restores the file when its path no longer leads to the one that was opened.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "platform/unique_fd.h"

namespace prefer {

namespace {

// With the v2 call, closing does not fail while statements are still open: SQLite puts the real
// close off until the last of them is finalized.
struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The script runs at each open; IF NOT EXISTS makes it do nothing to a journal that already has
// its tables. AUTOINCREMENT keeps SQLite from giving a deleted row's seq or id to a new row, so a
// number a caller still holds cannot come to mean another row. CHECK(id = 1) limits health to one
// row. The state texts must match the ones RangeStateName and NotificationStateName return.
constexpr const char* kSchema = R"sql(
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

// Columns added after the first tables: (table, column, declaration). A
// journal of an older node gets them when it is opened.
struct AddedColumn {
  const char* table;
  const char* column;
  const char* declaration;
};
// A new file gets these columns by the same route, since kSchema does not list them. SQLite
// accepts a NOT NULL column on a table that exists only with a default that is not null, so a
// further entry needs one too.
constexpr AddedColumn kAddedColumns[] = {
    {"notifications", "passed", "INTEGER NOT NULL DEFAULT 0"},
    {"ranges", "resume_after", "TEXT NOT NULL DEFAULT ''"},
};

// RangeRow reads these by position, from seq at 0 to resume_after at 10. Changing the order here
// without changing it there would put values into the wrong fields.
constexpr const char* kRangeColumns =
    "seq, key, payload, sender, state, created_ms, updated_ms, attempts, "
    "last_error, next_attempt_ms, resume_after";
// NotificationRow reads these by position, from id at 0 to passed at 9. The table's updated_ms is
// not among them.
constexpr const char* kNotificationColumns =
    "id, payload, destination, ack_key, attempts, state, created_ms, "
    "next_attempt_ms, last_error, passed";

// The write-ahead log is cut back to this size after a checkpoint, so a
// burst of writes does not leave a large file behind.
constexpr const char* kWalLimitPragma = "PRAGMA journal_size_limit=4194304";

// Inverse of RangeStateName. A text it does not know reads as queued; the CHECK on the column
// keeps such texts from being stored.
RangeState RangeStateFrom(std::string_view s) {
  if (s == "processing") return RangeState::kProcessing;
  if (s == "announced") return RangeState::kAnnounced;
  if (s == "done") return RangeState::kDone;
  if (s == "retrying") return RangeState::kRetrying;
  return RangeState::kQueued;
}

// An unknown text reads as pending, with the same CHECK standing in front of it.
NotificationState NotificationStateFrom(std::string_view s) {
  if (s == "delivered") return NotificationState::kDelivered;
  if (s == "failed") return NotificationState::kFailed;
  return NotificationState::kPending;
}

}  // namespace

// SetRangeState stores this text, so a renamed state must also change in the schema's CHECK, in
// RangeStateFrom and in the SQL literals. The return after the switch serves a value outside the
// enum.
std::string_view RangeStateName(RangeState s) {
  switch (s) {
    case RangeState::kQueued:
      return "queued";
    case RangeState::kProcessing:
      return "processing";
    case RangeState::kAnnounced:
      return "announced";
    case RangeState::kDone:
      return "done";
    case RangeState::kRetrying:
      return "retrying";
  }
  return "queued";
}

std::string_view NotificationStateName(NotificationState s) {
  switch (s) {
    case NotificationState::kPending:
      return "pending";
    case NotificationState::kDelivered:
      return "delivered";
    case NotificationState::kFailed:
      return "failed";
  }
  return "pending";
}

// Wall-clock time, since the values are stored and compared again in later runs. A steady clock
// would not do: its readings mean nothing after a reboot.
std::int64_t JournalNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The connection and the helpers that run statements on it. Only used with
// the journal's lock held. Statements are prepared once per connection and
// kept: the outbox and the intake run the same few all day.
struct Journal::Db {
  DbHandle db;
  // Declared after `db`, so finalized before the connection closes.
  std::unordered_map<std::string, StmtHandle> statements;

  // The reason is that of the connection's latest SQLite call, so this has to run before another
  // call replaces it.
  Status Error(std::string_view what) const {
    if (!db) return Status::Error(std::string(what) + ": journal is not open");
    return Status::Error(std::string(what) + ": " + sqlite3_errmsg(db.get()));
  }

  // Closes the connection (statements first).
  void Close() {
    // A kept statement would hold the connection, and with it the file, open after
    // sqlite3_close_v2.
    statements.clear();
    db.reset();
  }

  // A kept statement, reset, with its parameters bound in order. It is reset
  // again when the object goes, so no read stays open.
  class Stmt {
   public:
    // Looks the statement up by its exact SQL text and prepares it on first use. A failure is not
    // kept, so the next use tries again; until then ok() is false and Step gives SQLITE_MISUSE.
    // Two live Stmt objects with the same text would share one sqlite3_stmt and reset each other's
    // work.
    Stmt(Db& owner, const std::string& sql) : owner_(owner) {
      if (!owner.db) return;
      auto it = owner.statements.find(sql);
      if (it == owner.statements.end()) {
        sqlite3_stmt* s = nullptr;
        // SQLite reports success with a null statement for text that holds no SQL, so null is
        // treated as a failure as well.
        if (sqlite3_prepare_v3(owner.db.get(), sql.c_str(),
                               static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &s,
                               nullptr) != SQLITE_OK ||
            s == nullptr) {
          sqlite3_finalize(s);
          return;
        }
        it = owner.statements.emplace(sql, StmtHandle(s)).first;
      }
      stmt_ = it->second.get();
      Reset();
    }
    ~Stmt() {
      if (stmt_ != nullptr) {
        sqlite3_reset(stmt_);
        // Besides clearing the values, this frees the copies SQLite made of bound texts, which can
        // be whole payloads, while the statement itself stays kept.
        sqlite3_clear_bindings(stmt_);
      }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Parameters fill from left to right: index_ starts at 0 and is raised before use, so the
    // first Bind sets SQLite's parameter 1. The order of the calls must therefore follow the
    // question marks in the SQL.
    Stmt& Bind(std::int64_t v) {
      sqlite3_bind_int64(stmt_, ++index_, v);
      return *this;
    }
    Stmt& Bind(std::string_view v) {
      // An empty view may have no data; SQLite would bind NULL for it.
      const char* data = v.data() != nullptr ? v.data() : "";
      // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's text need
      // not live until Step.
      sqlite3_bind_text(stmt_, ++index_, data, static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
      return *this;
    }
    // Ready to run again with new parameters.
    void Reset() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      // Without this the next Bind would continue after the last parameter and miss the
      // statement's own.
      index_ = 0;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) const {
      // The text is asked for before its length, because the first call may convert the value and
      // the length must be that of the converted form. Building the string from the length keeps
      // text with a NUL inside whole; a NULL column becomes an empty string.
      const unsigned char* t = sqlite3_column_text(stmt_, col);
      const int n = sqlite3_column_bytes(stmt_, col);
      return t == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(t),
                                        static_cast<std::size_t>(n));
    }
    // Runs a statement that returns no rows.
    Status Run(std::string_view what) {
      if (!ok()) return owner_.Error(what);
      const int rc = Step();
      // A row counts as success too and is dropped unread.
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return owner_.Error(what);
      return Status::Ok();
    }

   private:
    Db& owner_;
    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
  };

  // For SQL without parameters. It may hold several statements, as kSchema does; they run in order
  // up to the first that fails.
  Status Exec(const char* sql, std::string_view what) {
    if (!db) return Error(what);
    char* msg = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) {
      return Status::Ok();
    }
    // The message is copied before the free because SQLite allocated it. When SQLite gives none,
    // the connection's own error text takes its place.
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db.get());
    sqlite3_free(msg);
    return Status::Error(std::string(what) + ": " + text);
  }

  // Rows touched by the connection's latest INSERT, UPDATE or DELETE, so read it before the next
  // one runs. A statement that succeeds but matches nothing gives 0.
  std::int64_t Changes() const { return sqlite3_changes(db.get()); }

  static RangeEntry RangeRow(const Stmt& s) {
    RangeEntry e;
    e.seq = s.Int(0);
    e.key = s.Text(1);
    e.payload = s.Text(2);
    e.sender = s.Text(3);
    e.state = RangeStateFrom(s.Text(4));
    e.created_ms = s.Int(5);
    e.updated_ms = s.Int(6);
    e.attempts = s.Int(7);
    e.last_error = s.Text(8);
    e.next_attempt_ms = s.Int(9);
    e.resume_after = s.Text(10);
    return e;
  }

  static NotificationEntry NotificationRow(const Stmt& s) {
    NotificationEntry e;
    e.id = s.Int(0);
    e.payload = s.Text(1);
    e.destination = s.Text(2);
    e.ack_key = s.Text(3);
    e.attempts = s.Int(4);
    e.state = NotificationStateFrom(s.Text(5));
    e.created_ms = s.Int(6);
    e.next_attempt_ms = s.Int(7);
    e.last_error = s.Text(8);
    e.passed = s.Int(9) != 0;
    return e;
  }

  // All or nothing: an error part-way drops the rows already read. No match is an empty vector and
  // not a failure; a caller that needs one row, such as Notification, turns that into NotFound
  // itself.
  template <class Row, class Fn>
  Result<std::vector<Row>> Rows(Stmt& s, Fn row, std::string_view what) {
    if (!s.ok()) return Error(what);
    std::vector<Row> out;
    for (;;) {
      const int rc = s.Step();
      if (rc == SQLITE_DONE) return out;
      if (rc != SQLITE_ROW) return Error(what);
      out.push_back(row(s));
    }
  }

  // Findings of SQLite's quick check; empty when the file is sound.
  std::string QuickCheck() {
    // Stops after 20 findings and joins them with "; ". SQLite answers a sound file with the
    // single row "ok", which is skipped. When the check itself cannot run, SQLite's error text is
    // returned as the finding, so an empty result also means the check ran to its end.
    Stmt s(*this, "PRAGMA quick_check(20)");
    if (!s.ok()) return sqlite3_errmsg(db.get());
    std::string findings;
    for (;;) {
      const int rc = s.Step();
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return sqlite3_errmsg(db.get());
      const std::string line = s.Text(0);
      if (line == "ok") continue;
      if (!findings.empty()) findings += "; ";
      findings += line;
    }
    return findings;
  }

  // Adds the columns a journal of an older node lacks.
  Status Migrate(std::string_view where) {
    // Looks at the table before each change, so opening again adds nothing twice, and an open that
    // stopped between two columns is completed by the next one.
    for (const AddedColumn& c : kAddedColumns) {
      bool present = false;
      {
        // Column 1 of table_info is the column's name. The inner block ends this Stmt before
        // statements.clear() below; otherwise its destructor would reset a statement that has
        // already been finalized.
        Stmt s(*this, std::string("PRAGMA table_info(") + c.table + ")");
        if (!s.ok()) return Error(where);
        for (int rc = s.Step(); rc == SQLITE_ROW; rc = s.Step()) {
          if (s.Text(1) == c.column) present = true;
        }
      }
      if (present) continue;
      statements.clear();  // the table changes under them
      const std::string sql = std::string("ALTER TABLE ") + c.table +
                              " ADD COLUMN " + c.column + " " +
                              c.declaration;
      if (Status st = Exec(sql.c_str(), where); !st.ok()) return st;
    }
    return Status::Ok();
  }
};

namespace {

// What to do with a damaged journal, after the findings.
std::string DamagedMessage(const std::filesystem::path& file,
                           const std::string& findings) {
  return "journal " + file.string() + " is damaged (" + findings +
         "): the node does not start on it. Move it aside (with its -wal and "
         "-shm files) and start the node again with an empty journal; "
         "README \"What survives what\" shows how to save what it still "
         "holds";
}

// Separates damage from other failures, because only damage gets the advice to move the file
// aside. It reads the connection's latest error code, so it belongs right after the failing call.
// A file that is no database gives SQLITE_NOTADB and is not counted here.
bool IsCorruption(sqlite3* db) {
  const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_OK;
  return code == SQLITE_CORRUPT;
}

// Opens `file` for reading and writing with the node's settings, its tables
// and the integrity check. `where` names it in messages.
Status OpenConnection(const std::filesystem::path& file, Journal::Db& db);

}  // namespace

// Creates the folder with its missing parents and proves it writable with a probe file. Open calls
// it at the start, and KeepFileInPlace calls it again because the folder itself may have
// disappeared while the node ran.
Status PrepareStateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir, ec) &&
      !std::filesystem::is_directory(dir, ec)) {
    return Status::Error("state folder " + dir.string() + " is not a folder");
  }
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Status::Error("state folder " + dir.string() +
                         " cannot be created: " + ec.message());
  }
  if (!std::filesystem::is_directory(dir, ec)) {
    return Status::Error("state folder " + dir.string() + " is not a folder");
  }
  // Writing a file is the only reliable test: permissions, a read-only mount
  // and a full disk all show here.
  const std::filesystem::path probe = dir / ".write-test";
  // Without O_EXCL, a probe file left behind by an interrupted run is simply reused.
  UniqueFd fd(
      ::open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) {
    return Status::Error("state folder " + dir.string() +
                         " cannot be written: " + std::strerror(errno));
  }
  fd.Reset();
  ::unlink(probe.c_str());
  return Status::Ok();
}

namespace {

// A private folder under the system's temporary folder, removed with its
// contents when the object goes.
struct ScratchDir {
  std::filesystem::path path;
  // mkdtemp writes the final name into the pattern, hence the modifiable string. On failure path
  // stays empty and errno holds the reason, which CheckJournalFile reads right after construction.
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "prefer-journal-check-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error code overload ignores a failed removal instead of throwing from a destructor.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace

// Checks a journal without changing it: copy, quick check, then a look for both tables. A file
// that does not exist gives NotFound, so the caller can tell "no journal" from a bad one. Neither
// kSchema nor Migrate runs here, so the result concerns the file as it was found.
Status CheckJournalFile(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    return Status::NotFound("no journal at " + file.string());
  }
  const std::string where = "journal " + file.string();
  // The check runs on a copy of the file and its write-ahead log: SQLite,
  // even read-only, would create the -wal and -shm files of a journal in
  // WAL mode beside it, and the writes still in the log belong to the
  // journal a node would open.
  ScratchDir scratch;
  if (scratch.path.empty()) {
    return Status::Error(where + " cannot be checked: no temporary folder: " +
                         std::strerror(errno));
  }
  const std::filesystem::path copy = scratch.path / Journal::kFileName;
  std::filesystem::copy_file(file, copy, ec);
  if (ec) {
    return Status::Error(where + " cannot be read: " + ec.message());
  }
  std::filesystem::path wal = file;
  wal += "-wal";
  if (std::filesystem::exists(wal, ec)) {
    // SQLite finds a log only under the database's own name plus "-wal". Under another name the
    // copy would open without the writes still in the log, and the check would miss them.
    std::filesystem::path wal_copy = copy;
    wal_copy += "-wal";
    std::filesystem::copy_file(wal, wal_copy, ec);
    if (ec) {
      return Status::Error(where + " cannot be read: " + wal.string() + ": " +
                           ec.message());
    }
  }
  // Declared after scratch, so the connection is closed before the folder holding the copy is
  // removed.
  Journal::Db d;
  sqlite3* raw = nullptr;
  // Opened for writing so that SQLite can work with the copied log, but without
  // SQLITE_OPEN_CREATE, so a copy that has gone missing is an error and not a new empty database.
  const int rc = sqlite3_open_v2(copy.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // SQLite usually returns a connection even when opening fails, to carry the error text. Owning
  // it before rc is looked at closes it on both paths.
  d.db.reset(raw);
  if (rc != SQLITE_OK) {
    return Status::Error(
        where + " cannot be opened: " +
        (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, 5000);
  const std::string findings = d.QuickCheck();
  if (!findings.empty()) {
    // QuickCheck has just returned SQLite's own error text in this case, and the connection still
    // holds the code behind it. Such a file was no SQLite database to begin with, so it gets no
    // advice about a damaged journal.
    if (sqlite3_errcode(raw) == SQLITE_NOTADB) {
      return Status::Error(where + ": " + findings +
                           " (not a journal of this node?)");
    }
    return Status::Error(DamagedMessage(file, findings));
  }
  Journal::Db::Stmt tables(
      d, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
         "('ranges','notifications')");
  // An empty file passes the quick check as an empty database and is caught here with a count of
  // 0. A database with just one of the two tables gives 1 and is refused as well.
  if (!tables.ok() || tables.Step() != SQLITE_ROW || tables.Int(0) != 2) {
    return Status::Error(where + " holds no journal tables (not a journal of "
                                 "this node?)");
  }
  return Status::Ok();
}

namespace {

// Closes whatever db held, then leaves it either ready for use or closed again, since the failure
// paths below call Close. The order of the steps matters: auto_vacuum is set before the first
// table exists, the damage check comes before the schema is written, and Migrate needs the tables
// to be there.
Status OpenConnection(const std::filesystem::path& file, Journal::Db& db) {
  db.Close();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  db.db.reset(raw);
  const std::string where = "journal " + file.string();
  if (rc != SQLITE_OK) {
    Status failed = Status::Error(
        where + " cannot be opened: " +
        (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
    db.Close();
    return failed;
  }
  // Lets a statement wait up to 5 seconds for a lock held by another connection before it fails as
  // busy.
  sqlite3_busy_timeout(raw, 5000);
  auto fail = [&](Status s) {
    db.Close();
    return s;
  };
  // A new file keeps freed pages apart so that they can be given back
  // (this has no effect on a file that already has tables).
  (void)db.Exec("PRAGMA auto_vacuum=INCREMENTAL", where);
  // The first read of the file is here: a file that is not a database fails
  // now, with SQLite's own words.
  if (Status s = db.Exec("PRAGMA journal_mode=WAL", where); !s.ok()) {
    // Asked before fail runs, because fail closes the connection that raw points to.
    if (IsCorruption(raw)) {
      return fail(Status::Error(DamagedMessage(file, s.message())));
    }
    return fail(Status::Error(s.message() + " (not a journal of this node?)"));
  }
  // These settings belong to the connection and are not stored in the file, so each open sets them
  // again. With synchronous=FULL a commit in WAL mode returns after the log has been synced; a
  // range acknowledged after its commit depends on that to survive a power cut.
  for (const char* pragma :
       {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", kWalLimitPragma}) {
    if (Status s = db.Exec(pragma, where); !s.ok()) return fail(s);
  }
  // Damaged pages would otherwise pass unnoticed until the first commit that
  // touches them, and then every commit fails.
  if (const std::string findings = db.QuickCheck(); !findings.empty()) {
    return fail(Status::Error(DamagedMessage(file, findings)));
  }
  if (Status s = db.Exec(kSchema, where); !s.ok()) {
    if (IsCorruption(raw)) {
      return fail(Status::Error(DamagedMessage(file, s.message())));
    }
    return fail(Status::Error(s.message() + " (not a journal of this node?)"));
  }
  // Must follow the schema: table_info gives no rows for a missing table, and the ALTER TABLE
  // after it would fail.
  if (Status s = db.Migrate(where); !s.ok()) return fail(s);
  return Status::Ok();
}

}  // namespace

Journal::Journal(std::filesystem::path file, std::unique_ptr<Db> db)
    : file_(std::move(file)), db_(std::move(db)) {
  MutexLock hold(&mu_);
  // OpenConnection has created the file by now if it was missing, so there is an identity to
  // remember.
  RememberIdentity();
}

Journal::~Journal() = default;

// Device and inode number together identify the file itself, whatever its path says.
// KeepFileInPlace compares them with what the path leads to now. If stat fails, the earlier pair
// stays.
void Journal::RememberIdentity() {
  struct stat st {};
  if (::stat(file_.c_str(), &st) == 0) {
    dev_ = static_cast<std::uint64_t>(st.st_dev);
    ino_ = static_cast<std::uint64_t>(st.st_ino);
  }
}

Result<std::unique_ptr<Journal>> Journal::Open(
    const std::filesystem::path& dir) {
  if (Status s = PrepareStateDir(dir); !s.ok()) return s;
  const std::filesystem::path file = dir / kFileName;
  auto db = std::make_unique<Db>();
  if (Status s = OpenConnection(file, *db); !s.ok()) return s;
  return std::unique_ptr<Journal>(new Journal(file, std::move(db)));
}

// Success sets write_ok_; failure clears it, raises the count, keeps the text and runs the
// callback. The text is not cleared by a later success, so LastWriteError gives the latest failure
// even when writes work again. The methods call this with mu_ held, so the callback must not call
// back into a method that takes mu_.
Status Journal::Noted(Status s) {
  if (s.ok()) {
    write_ok_.store(true);
    return s;
  }
  write_ok_.store(false);
  write_failures_.fetch_add(1);
  last_write_error_ = s.message();
  if (on_write_failure_) on_write_failure_();
  return s;
}

std::string Journal::LastWriteError() const {
  MutexLock hold(&mu_);
  return last_write_error_;
}

Result<std::vector<Admission>> Journal::AddRanges(
    const std::vector<RangeArrival>& arrivals, std::int64_t now_ms) {
  return AddBatch(arrivals, {}, now_ms, nullptr);
}

// Admissions match arrivals by position. `ids` may be null; otherwise it receives the new
// notification ids in the order given, and is left untouched when the commit fails.
Result<std::vector<Admission>> Journal::AddBatch(
    const std::vector<RangeArrival>& arrivals,
    const std::vector<NotificationArrival>& notifications, std::int64_t now_ms,
    std::vector<std::int64_t>* ids) {
  JournalBatch batch{arrivals, notifications, {}};
  Result<JournalBatchResult> r = Commit(batch, now_ms);
  if (!r.ok()) return r.status();
  if (ids != nullptr) *ids = r->ids;
  return std::move(r->admissions);
}

// Either the whole batch is on disk afterwards or nothing of it is, and many arrivals share one
// wait for the disk. The three result lists match the three input lists by position, which is how
// callers find the answer to their own item.
Result<JournalBatchResult> Journal::Commit(const JournalBatch& batch,
                                           std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  // IMMEDIATE takes the write lock at once, so waiting for another writer happens here and not
  // between the lookup of a key and its insert.
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  JournalBatchResult out;
  out.admissions.reserve(batch.ranges.size());
  auto failed = [&](std::string_view what) REQUIRES(mu_) {
    // The error text is read first, since the ROLLBACK below would replace it.
    Status st = d.Error(what);
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return Noted(st);
  };
  {
    // A key is pending while its row is queued or retrying. A row already in processing does not
    // match, so the same range arriving during its run is queued as a new row. Inserts made
    // earlier in the transaction are visible: keys A, A in one batch give kQueued, then
    // kAlreadyPending.
    Db::Stmt find(d,
                  "SELECT seq FROM ranges WHERE key = ? AND state IN "
                  "('queued','retrying') LIMIT 1");
    Db::Stmt add(d,
                 "INSERT INTO ranges(key, payload, sender, state, created_ms, "
                 "updated_ms) VALUES(?, ?, ?, 'queued', ?, ?)");
    for (const RangeArrival& a : batch.ranges) {
      if (!find.ok() || !add.ok()) return failed("journal: add ranges");
      find.Reset();
      find.Bind(a.key);
      const int rc = find.Step();
      find.Reset();  // no read left open at the commit
      if (rc == SQLITE_ROW) {
        out.admissions.push_back(Admission::kAlreadyPending);
        continue;
      }
      if (rc != SQLITE_DONE) return failed("journal: add ranges");
      add.Reset();
      add.Bind(a.key).Bind(a.payload).Bind(a.sender).Bind(now_ms).Bind(now_ms);
      if (!add.Run("journal: add range").ok()) {
        return failed("journal: add ranges");
      }
      out.admissions.push_back(Admission::kQueued);
    }
  }
  if (!batch.notifications.empty()) {
    // A row starts with attempts at 1, so the first CountSend on it makes that 2.
    Db::Stmt note(d,
                  "INSERT INTO notifications(payload, destination, ack_key, "
                  "attempts, state, created_ms, updated_ms, next_attempt_ms, "
                  "passed) VALUES(?, ?, ?, 1, 'pending', ?, ?, ?, ?)");
    for (const NotificationArrival& n : batch.notifications) {
      note.Reset();
      note.Bind(n.payload)
          .Bind(n.destination)
          .Bind(n.ack_key)
          .Bind(now_ms)
          .Bind(now_ms)
          .Bind(n.next_attempt_ms)
          .Bind(std::int64_t{n.passed ? 1 : 0});
      if (!note.Run("journal: add notification").ok()) {
        return failed("journal: add notification");
      }
      // The connection remembers just the latest insert, so the id is taken before the loop adds
      // another row.
      out.ids.push_back(sqlite3_last_insert_rowid(d.db.get()));
    }
  }
  if (!batch.deliveries.empty()) {
    // A passed-on notification needs no history once delivered.
    Db::Stmt drop(d,
                  "DELETE FROM notifications WHERE state = 'pending' AND "
                  "passed = 1 AND ack_key = ? AND destination = ?");
    Db::Stmt mark(d,
                  "UPDATE notifications SET state = 'delivered', updated_ms = "
                  "?, last_error = '' WHERE state = 'pending' AND ack_key = ? "
                  "AND destination = ?");
    // The DELETE is tried first, and the UPDATE runs only when it removed nothing. One
    // acknowledgement can settle several rows: two passed-on rows with the same key and
    // destination give n = 2. A result of 0 means nothing pending matched, which is not an error.
    for (const DeliveryArrival& a : batch.deliveries) {
      drop.Reset();
      drop.Bind(a.ack_key).Bind(a.destination);
      if (!drop.Run("journal: delivered").ok()) {
        return failed("journal: delivered");
      }
      std::int64_t n = d.Changes();
      if (n == 0) {  // not a passed-on one: the node's own stays listed
        mark.Reset();
        mark.Bind(now_ms).Bind(a.ack_key).Bind(a.destination);
        if (!mark.Run("journal: delivered").ok()) {
          return failed("journal: delivered");
        }
        n = d.Changes();
      }
      out.delivered.push_back(n);
    }
  }
  // A failed COMMIT can leave the transaction open. Without the ROLLBACK the next BEGIN on this
  // connection would then fail.
  if (Status s = d.Exec("COMMIT", "journal: commit"); !s.ok()) {
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return Noted(s);
  }
  (void)Noted(Status::Ok());
  return out;
}

// Picks the next range without changing it, so a second call returns the same one until StartRange
// or SetRangeState moves it on. Queued and processing rows come first, by seq; a row still in
// processing, for instance after a restart, is thus taken up again ahead of newer ones. Retries
// are looked at when there are no such rows.
Result<RangeEntry> Journal::NextRange(std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  {
    Db::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                      " FROM ranges WHERE state IN ('queued','processing') "
                      "ORDER BY seq LIMIT 1");
    Result<std::vector<RangeEntry>> rows =
        d.Rows<RangeEntry>(s, Db::RangeRow, "journal: next range");
    if (!rows.ok()) return rows.status();
    if (!rows->empty()) return rows->front();
  }
  // The retry that has been due longest wins, and seq breaks a tie. With now_ms at 1000 and
  // retries set for 900 and 1100, the one for 900 is returned; with just the one for 1100 the
  // answer is NotFound.
  Db::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                    " FROM ranges WHERE state = 'retrying' AND "
                    "next_attempt_ms <= ? ORDER BY next_attempt_ms, seq "
                    "LIMIT 1");
  s.Bind(now_ms);
  Result<std::vector<RangeEntry>> rows =
      d.Rows<RangeEntry>(s, Db::RangeRow, "journal: next range");
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return Status::NotFound("no range is due");
  return rows->front();
}

Result<std::int64_t> Journal::NextRetryAt() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d,
             "SELECT MIN(next_attempt_ms), COUNT(*) FROM ranges WHERE state = "
             "'retrying'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: next retry");
  // MIN over no rows is NULL, which Int reads as 0 and which would look like a time long past. The
  // count tells the two apart.
  if (s.Int(1) == 0) return Status::NotFound("no range is retrying");
  return s.Int(0);
}

Result<std::vector<RangeEntry>> Journal::RangesIn(RangeState state) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                    " FROM ranges WHERE state = ? ORDER BY seq");
  s.Bind(RangeStateName(state));
  return d.Rows<RangeEntry>(s, Db::RangeRow, "journal: list ranges");
}

Result<std::vector<RangeEntry>> Journal::AllRanges() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(
      d, std::string("SELECT ") + kRangeColumns + " FROM ranges ORDER BY seq");
  return d.Rows<RangeEntry>(s, Db::RangeRow, "journal: list ranges");
}

// attempts goes up when the work starts, so a run cut short by a crash is counted too. A seq that
// matches no row changes nothing and still returns success.
Status Journal::StartRange(std::int64_t seq, std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE ranges SET state = 'processing', attempts = attempts + 1, "
             "updated_ms = ? WHERE seq = ?");
  s.Bind(now_ms).Bind(seq);
  return Noted(s.Run("journal: start range"));
}

// Overwrites the error and the next attempt time on each call, so nothing of an earlier state
// lingers and the caller must pass both as they should now be. The time matters for kRetrying,
// where NextRange compares it with the clock. The row's present state is not checked.
Status Journal::SetRangeState(std::int64_t seq, RangeState state,
                              std::int64_t now_ms, std::string_view error,
                              std::int64_t next_attempt_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE ranges SET state = ?, updated_ms = ?, last_error = ?, "
             "next_attempt_ms = ? WHERE seq = ?");
  s.Bind(RangeStateName(state))
      .Bind(now_ms)
      .Bind(error)
      .Bind(next_attempt_ms)
      .Bind(seq);
  return Noted(s.Run("journal: range state"));
}

// Leaves the state alone. StartRange and SetRangeState in turn do not touch resume_after, so the
// point reached is kept through a retry or a restart.
Status Journal::SetRangeResume(std::int64_t seq, std::string_view after,
                               std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE ranges SET resume_after = ?, updated_ms = ? WHERE seq = "
             "?");
  s.Bind(after).Bind(now_ms).Bind(seq);
  return Noted(s.Run("journal: range resume point"));
}

// Removes the key's rows in whatever state but done, including one being processed. The key is not
// unique in the table, so the returned count can be above 1; 0 means nothing matched.
Result<std::int64_t> Journal::DropRange(std::string_view key) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_, "DELETE FROM ranges WHERE key = ? AND state <> 'done'");
  s.Bind(key);
  if (Status st = Noted(s.Run("journal: drop range")); !st.ok()) return st;
  return db_->Changes();
}

// Leaves passed at its default of 0, so the row stays listed after it is delivered or given up,
// until Prune or DropNotification removes it. Returns the new row's id.
Result<std::int64_t> Journal::AddNotification(std::string_view payload,
                                              std::string_view destination,
                                              std::string_view ack_key,
                                              std::int64_t now_ms,
                                              std::int64_t next_attempt_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "INSERT INTO notifications(payload, destination, ack_key, "
             "attempts, state, created_ms, updated_ms, next_attempt_ms) "
             "VALUES(?, ?, ?, 1, 'pending', ?, ?, ?)");
  s.Bind(payload)
      .Bind(destination)
      .Bind(ack_key)
      .Bind(now_ms)
      .Bind(now_ms)
      .Bind(next_attempt_ms);
  if (Status st = Noted(s.Run("journal: add notification")); !st.ok()) {
    return st;
  }
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_->db.get()));
}

Result<std::int64_t> Journal::MarkDelivered(std::string_view destination,
                                            std::string_view ack_key,
                                            std::int64_t now_ms) {
  JournalBatch batch;
  batch.deliveries.push_back(
      DeliveryArrival{std::string(destination), std::string(ack_key)});
  Result<JournalBatchResult> r = Commit(batch, now_ms);
  if (!r.ok()) return r.status();
  // The batch held one delivery, so after a successful commit the list has exactly one count.
  return r->delivered.front();
}

Result<NotificationEntry> Journal::Notification(std::int64_t id) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications WHERE id = ?");
  s.Bind(id);
  Result<std::vector<NotificationEntry>> rows = d.Rows<NotificationEntry>(
      s, Db::NotificationRow, "journal: notification");
  if (!rows.ok()) return rows.status();
  if (rows->empty()) {
    return Status::NotFound("no notification " + std::to_string(id));
  }
  return rows->front();
}

// Oldest id first, whatever the due times. Reading changes nothing: a row stays due until
// CountSend or Postpone moves its time or it stops being pending.
Result<std::vector<NotificationEntry>> Journal::DueNotifications(
    std::int64_t now_ms, std::int64_t limit) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications WHERE state = 'pending' AND "
                    "next_attempt_ms <= ? ORDER BY id LIMIT ?");
  s.Bind(now_ms).Bind(limit);
  return d.Rows<NotificationEntry>(s, Db::NotificationRow,
                                   "journal: due notifications");
}

// Moves just the rows of this destination that are already due, and leaves attempts as it is. With
// now_ms 1000 and until_ms 5000, a row due at 800 moves to 5000 while one due at 3000 keeps its
// time. Returns how many moved.
Result<std::int64_t> Journal::Postpone(std::string_view destination,
                                       std::int64_t now_ms,
                                       std::int64_t until_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET next_attempt_ms = ? WHERE state = "
             "'pending' AND next_attempt_ms <= ? AND destination = ?");
  s.Bind(until_ms).Bind(now_ms).Bind(destination);
  if (Status st = Noted(s.Run("journal: postpone")); !st.ok()) return st;
  return db_->Changes();
}

Result<std::vector<NotificationEntry>> Journal::AllNotifications() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications ORDER BY id");
  return d.Rows<NotificationEntry>(s, Db::NotificationRow,
                                   "journal: list notifications");
}

// The row may have been acknowledged before its send is counted. The condition on the state then
// matches nothing, so a delivered row is not altered, and the call still succeeds.
Status Journal::CountSend(std::int64_t id, std::int64_t next_attempt_ms,
                          std::string_view error) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET attempts = attempts + 1, "
             "next_attempt_ms = ?, last_error = ?, updated_ms = ? WHERE id = ? "
             "AND state = 'pending'");
  s.Bind(next_attempt_ms).Bind(error).Bind(JournalNowMs()).Bind(id);
  return Noted(s.Run("journal: count send"));
}

// Does what CountSend does for many rows in one transaction, with one timestamp and one wait for
// the disk. The first failure ends the loop, and none of the counts are kept.
Status Journal::CountSends(const std::vector<SendCount>& sends) {
  if (sends.empty()) return Status::Ok();
  MutexLock hold(&mu_);
  Db& d = *db_;
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  const std::int64_t now = JournalNowMs();
  Status st = Status::Ok();
  {
    Db::Stmt s(d,
               "UPDATE notifications SET attempts = attempts + 1, "
               "next_attempt_ms = ?, last_error = ?, updated_ms = ? WHERE id "
               "= ? AND state = 'pending'");
    for (const SendCount& c : sends) {
      s.Reset();
      s.Bind(c.next_attempt_ms).Bind(c.error).Bind(now).Bind(c.id);
      st = s.Run("journal: count send");
      if (!st.ok()) break;
    }
  }
  if (st.ok()) st = d.Exec("COMMIT", "journal: commit");
  // Covers a failed update and a failed COMMIT alike; st keeps the original reason because the
  // result of the ROLLBACK is dropped.
  if (!st.ok()) (void)d.Exec("ROLLBACK", "journal: rollback");
  return Noted(st);
}

Status Journal::FailNotification(std::int64_t id, std::string_view error) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  // A passed-on notification given up leaves the journal; the node's own
  // stays listed as failed until it is pruned.
  Db::Stmt drop(d,
                "DELETE FROM notifications WHERE id = ? AND state = 'pending' "
                "AND passed = 1");
  drop.Bind(id);
  if (Status st = Noted(drop.Run("journal: fail notification")); !st.ok()) {
    return st;
  }
  // When the DELETE above took the row, this finds nothing to change. A row that is no longer
  // pending is left alone by both statements, so a late failure cannot undo a delivery.
  Db::Stmt s(d,
             "UPDATE notifications SET state = 'failed', last_error = ?, "
             "updated_ms = ? WHERE id = ? AND state = 'pending'");
  s.Bind(error).Bind(JournalNowMs()).Bind(id);
  return Noted(s.Run("journal: fail notification"));
}

// Shrinks the pending rows to the newest `keep` and returns those given up as they were before the
// change, still with state pending and their old last_error, so the caller can report them. An
// empty list means the limit was not exceeded.
Result<std::vector<NotificationEntry>> Journal::GiveUpBeyond(
    std::int64_t keep, std::string_view error) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt count(d, "SELECT COUNT(*) FROM notifications WHERE state = 'pending'");
  if (!count.ok() || count.Step() != SQLITE_ROW) {
    return d.Error("journal: give up");
  }
  // With 12 rows pending and keep at 10, over is 2 and the two lowest ids are given up. A negative
  // keep counts as 0, which gives up everything pending.
  const std::int64_t over = count.Int(0) - std::max<std::int64_t>(keep, 0);
  count.Reset();
  if (over <= 0) return std::vector<NotificationEntry>{};
  Db::Stmt oldest(d, std::string("SELECT ") + kNotificationColumns +
                         " FROM notifications WHERE state = 'pending' ORDER "
                         "BY id LIMIT ?");
  oldest.Bind(over);
  Result<std::vector<NotificationEntry>> rows = d.Rows<NotificationEntry>(
      oldest, Db::NotificationRow, "journal: give up");
  oldest.Reset();
  if (!rows.ok() || rows->empty()) return rows;
  // The rows came in id order, so this is the highest id to go, and "pending and id <= last" picks
  // the same rows again. Holding mu_ since the first read keeps this node's other threads from
  // changing them in between.
  const std::int64_t last = rows->back().id;
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  Db::Stmt drop(d,
                "DELETE FROM notifications WHERE state = 'pending' AND passed "
                "= 1 AND id <= ?");
  drop.Bind(last);
  Db::Stmt fail(d,
                "UPDATE notifications SET state = 'failed', last_error = ?, "
                "updated_ms = ? WHERE state = 'pending' AND id <= ?");
  fail.Bind(error).Bind(JournalNowMs()).Bind(last);
  // The DELETE has to run first: the UPDATE does not look at passed, so it would mark passed-on
  // rows as failed and the DELETE would no longer find them pending.
  Status st = drop.Run("journal: give up");
  if (st.ok()) st = fail.Run("journal: give up");
  if (st.ok()) st = d.Exec("COMMIT", "journal: commit");
  if (!st.ok()) {
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return Noted(st);
  }
  (void)Noted(Status::Ok());
  return rows;
}

Result<std::int64_t> Journal::NextDueMs() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d,
             "SELECT MIN(next_attempt_ms), COUNT(*) FROM notifications WHERE "
             "state = 'pending'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: next due");
  // As in NextRetryAt, the count separates "nothing pending" from a due time of 0.
  if (s.Int(1) == 0) return Status::NotFound("no notification is pending");
  return s.Int(0);
}

// Gives the number of pending rows and the oldest creation time for each destination, in order of
// name. A destination with nothing pending has no entry.
Result<std::vector<DestinationBacklog>> Journal::Backlog() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d,
             "SELECT destination, COUNT(*), MIN(created_ms) FROM notifications "
             "WHERE state = 'pending' GROUP BY destination ORDER BY "
             "destination");
  return d.Rows<DestinationBacklog>(
      s,
      [](const Db::Stmt& st) {
        return DestinationBacklog{st.Text(0), st.Int(1), st.Int(2)};
      },
      "journal: backlog");
}

// Deletes the row whatever its state. An unknown id gives NotFound, although the write itself
// succeeded and Noted has recorded it as such.
Status Journal::DropNotification(std::int64_t id) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_, "DELETE FROM notifications WHERE id = ?");
  s.Bind(id);
  if (Status st = Noted(s.Run("journal: drop notification")); !st.ok()) {
    return st;
  }
  if (db_->Changes() == 0) {
    return Status::NotFound("no notification " + std::to_string(id));
  }
  return Status::Ok();
}

// Derived from the delivered rows still in the table. Passed-on notifications are deleted on
// delivery and so do not count, and a destination drops out once Prune has removed its last
// delivered row.
Result<std::vector<std::string>> Journal::AcknowledgingDestinations() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d,
             "SELECT DISTINCT destination FROM notifications WHERE state = "
             "'delivered'");
  return d.Rows<std::string>(
      s, [](const Db::Stmt& st) { return st.Text(0); },
      "journal: destinations");
}

// Age is counted from the last change, not from creation, and the limit itself is kept: with
// before_ms 5000 a row updated at 4999 goes and one at 5000 stays. Unfinished ranges and pending
// notifications stay however old they are. The two deletes commit separately, so a failure in the
// second does not bring the ranges back.
Result<std::int64_t> Journal::Prune(std::int64_t before_ms) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  std::int64_t removed = 0;
  {
    Db::Stmt s(d, "DELETE FROM ranges WHERE state = 'done' AND updated_ms < ?");
    s.Bind(before_ms);
    if (Status st = Noted(s.Run("journal: prune ranges")); !st.ok()) return st;
    // Added before the second DELETE runs, since Changes knows just the latest statement.
    removed += d.Changes();
  }
  Db::Stmt s(d,
             "DELETE FROM notifications WHERE state IN ('delivered','failed') "
             "AND updated_ms < ?");
  s.Bind(before_ms);
  if (Status st = Noted(s.Run("journal: prune notifications")); !st.ok()) {
    return st;
  }
  removed += d.Changes();
  return removed;
}

Result<JournalCounts> Journal::Counts() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  JournalCounts c;
  {
    // Grouping gives at most one row per state, so each count is assigned once. Finished ranges
    // are left out and do not affect the oldest time.
    Db::Stmt s(d,
               "SELECT state, COUNT(*), MIN(created_ms) FROM ranges WHERE "
               "state <> 'done' GROUP BY state");
    if (!s.ok()) return d.Error("journal: counts");
    for (int rc = s.Step(); rc == SQLITE_ROW; rc = s.Step()) {
      const RangeState st = RangeStateFrom(s.Text(0));
      const std::int64_t n = s.Int(1);
      const std::int64_t oldest = s.Int(2);
      switch (st) {
        case RangeState::kQueued:
          c.queued = n;
          break;
        case RangeState::kProcessing:
          c.processing = n;
          break;
        case RangeState::kAnnounced:
          c.announced = n;
          break;
        case RangeState::kRetrying:
          c.retrying = n;
          break;
        case RangeState::kDone:
          break;
      }
      // Here 0 stands for "none seen yet", so the first group sets the value and later ones can
      // only lower it. Oldest times of 300 for queued and 200 for retrying end as 200.
      if (c.oldest_unfinished_ms == 0 || oldest < c.oldest_unfinished_ms) {
        c.oldest_unfinished_ms = oldest;
      }
    }
  }
  // COALESCE turns the NULL that MIN gives for no rows into 0, the same "none" as above.
  Db::Stmt s(d,
             "SELECT COUNT(*), COALESCE(MIN(created_ms), 0) FROM "
             "notifications WHERE state = 'pending'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: counts");
  c.undelivered = s.Int(0);
  c.oldest_undelivered_ms = s.Int(1);
  return c;
}

// Makes a real commit, so its result shows whether the journal can be written now, and a success
// sets write_ok_ again without waiting for traffic. The conflict clause rewrites row 1 each time,
// so the table does not grow.
Status Journal::ProbeWrite() {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "INSERT INTO health(id, probed_ms) VALUES(1, ?) ON CONFLICT(id) "
             "DO UPDATE SET probed_ms = excluded.probed_ms");
  s.Bind(JournalNowMs());
  return Noted(s.Run("journal: write"));
}

// Moves the write-ahead log into the main file, cuts the log to nothing, and then gives free pages
// back to the file system, which works on files created with auto_vacuum=INCREMENTAL. The outcome
// does not pass through Noted, so a checkpoint that fails because the database is busy does not
// count as a failed write.
Status Journal::Checkpoint() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  if (!d.db) return d.Error("journal: checkpoint");
  int log = 0, moved = 0;
  if (sqlite3_wal_checkpoint_v2(d.db.get(), nullptr,
                                SQLITE_CHECKPOINT_TRUNCATE, &log,
                                &moved) != SQLITE_OK) {
    return d.Error("journal: checkpoint");
  }
  return d.Exec("PRAGMA incremental_vacuum", "journal: vacuum");
}

// Returns an empty text when the path still leads to the opened file, otherwise a word on what was
// done or found. On POSIX systems an open file lives on after its name is deleted, so writes would
// keep succeeding into a file that vanishes when the connection closes. This copies the content
// back under the journal's name while the old connection can still read it.
Result<std::string> Journal::KeepFileInPlace() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  struct stat st {};
  const bool missing = ::stat(file_.c_str(), &st) != 0;
  if (!missing && d.db && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
      static_cast<std::uint64_t>(st.st_ino) == ino_) {
    return std::string();
  }
  const std::string found = missing ? "deleted" : "replaced by another file";
  if (!d.db) {
    // An earlier rewrite closed the connection and could not open the new
    // file: open what is at the path now.
    if (missing) return Status::Error("journal " + file_.string() + " is gone");
    if (Status s = OpenConnection(file_, d); !s.ok()) return s;
    RememberIdentity();
    return std::string("reopened");
  }
  const std::filesystem::path dir = file_.parent_path();
  if (Status s = PrepareStateDir(dir); !s.ok()) return s;
  // The open connection still reads the old content (its file and its
  // write-ahead log stay open even when their names are gone): copy it.
  const std::filesystem::path fresh = file_.string() + ".rewrite";
  std::error_code ec;
  std::filesystem::remove(fresh, ec);
  // SQLite would play a rollback journal left by an interrupted rewrite back into the new file, so
  // it is removed along with the old copy.
  std::filesystem::remove(fresh.string() + "-journal", ec);
  {
    // Lives in this block so that its connection is closed before the file is renamed below.
    Db copy;
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(fresh.c_str(), &raw,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                            SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      copy.db.reset(raw);
      return copy.Error("journal: new file " + fresh.string());
    }
    copy.db.reset(raw);
    sqlite3_backup* backup =
        sqlite3_backup_init(copy.db.get(), "main", d.db.get(), "main");
    if (backup == nullptr) return copy.Error("journal: copy");
    // A page count of -1 copies the whole database in one step, and mu_ keeps this connection from
    // writing meanwhile. A result other than SQLITE_DONE means the copy is incomplete, and the old
    // connection then stays in use.
    const int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
      Status failed = Status::Error(std::string("journal: copy: ") +
                                    sqlite3_errstr(rc));
      copy.Close();
      std::filesystem::remove(fresh, ec);
      return failed;
    }
    if (Status s = copy.Exec("PRAGMA synchronous=FULL", "journal: copy");
        !s.ok()) {
      return s;
    }
  }
  // The old connection goes; its write-ahead log and shared memory belong
  // to the old file, so no name of theirs may remain beside the new one.
  d.Close();
  std::filesystem::remove(file_.string() + "-wal", ec);
  std::filesystem::remove(file_.string() + "-shm", ec);
  if (!missing) {
    // The other file is moved aside under a name that carries the current time in milliseconds, so
    // its content remains available for a look.
    const std::filesystem::path aside =
        file_.string() + ".replaced-" + std::to_string(JournalNowMs());
    std::filesystem::rename(file_, aside, ec);
  }
  // The new file was written beside the journal, so this is a plain rename within one folder.
  std::filesystem::rename(fresh, file_, ec);
  if (ec) {
    // The old connection is closed by now, so journal operations report that the journal is not
    // open. A later call takes the branch for a closed connection above and opens what is at the
    // path then.
    return Status::Error("journal: " + fresh.string() +
                         " cannot take the journal's name: " + ec.message());
  }
  if (Status s = OpenConnection(file_, d); !s.ok()) return s;
  // The new file has its own inode. With the old pair kept, the next call would take it for a
  // foreign file and rewrite it again.
  RememberIdentity();
  return found;
}

}  // namespace prefer
