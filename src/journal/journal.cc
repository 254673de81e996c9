/*
 * Keeps ranges and notifications as rows of one SQLite database, so that queued work outlives the
 * process. Open checks the folder, opens the connection and creates the tables; after that, the
 * public methods take mu_, directly or through AddBatch, and run prepared statements on the shared
 * Db. A range enters as queued, is picked by NextRange, marked by StartRange and moved on by
 * SetRangeState. A notification enters as pending and ends as delivered or failed. Prune later
 * deletes old rows that reached an end state.
 */
#include "journal/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

namespace prefer {

namespace {

// The v2 close accepts null and, if a statement is still unfinalized, puts off the real close
// until that statement goes.
struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Runs at every open, hence IF NOT EXISTS. The CHECK lists must hold the same words as
// RangeStateName and NotificationStateName; since an existing table keeps its old CHECK, a new
// state also needs a migration. The key column is indexed but not unique, because a finished range
// and a newly queued one may share a key. AUTOINCREMENT keeps a deleted row's seq or id from being
// given out again.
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
)sql";

// RangeRow reads these columns by position, so a change of order here must be made there too.
constexpr const char* kRangeColumns =
    "seq, key, payload, sender, state, created_ms, updated_ms, attempts, "
    "last_error, next_attempt_ms";
// NotificationRow reads these by position. The table's updated_ms is not among them.
constexpr const char* kNotificationColumns =
    "id, payload, destination, ack_key, attempts, state, created_ms, "
    "next_attempt_ms, last_error";

// Text that matches no other state reads as queued, and "queued" itself takes that last return.
RangeState RangeStateFrom(std::string_view s) {
  if (s == "processing") return RangeState::kProcessing;
  if (s == "announced") return RangeState::kAnnounced;
  if (s == "done") return RangeState::kDone;
  if (s == "retrying") return RangeState::kRetrying;
  return RangeState::kQueued;
}

NotificationState NotificationStateFrom(std::string_view s) {
  if (s == "delivered") return NotificationState::kDelivered;
  if (s == "failed") return NotificationState::kFailed;
  return NotificationState::kPending;
}

}  // namespace

// These words are the stored format: they are bound into rows and also written out in the SQL of
// this file, so renaming one would orphan existing rows.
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

// Uses the wall clock because the times are stored and compared after a restart, when a steady
// clock's readings would mean nothing. They can step back if the system clock is set back.
std::int64_t JournalNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The connection and the helpers that run statements on it. Only used with
// the journal's lock held.
struct Journal::Db {
  DbHandle db;

  // SQLite's message describes the latest call on the connection, so call this before running
  // anything else on it.
  Status Error(std::string_view what) const {
    return Status::Error(std::string(what) + ": " + sqlite3_errmsg(db.get()));
  }

  // A prepared statement with its parameters bound in order.
  class Stmt {
   public:
    // A failed prepare does not throw: the code stays in rc_ and the statement stays null. Run and
    // Rows check ok() before stepping, while code that calls Step directly must check it first.
    Stmt(Db& owner, const std::string& sql) : owner_(owner) {
      sqlite3_stmt* s = nullptr;
      rc_ = sqlite3_prepare_v2(owner.db.get(), sql.c_str(),
                               static_cast<int>(sql.size()), &s, nullptr);
      stmt_.reset(s);
    }
    bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
    // SQLite numbers parameters from 1, hence the increment before use. Calls must follow the
    // order of the question marks in the SQL.
    Stmt& Bind(std::int64_t v) {
      sqlite3_bind_int64(stmt_.get(), ++index_, v);
      return *this;
    }
    Stmt& Bind(std::string_view v) {
      // An empty view may have no data; SQLite would bind NULL for it.
      const char* data = v.data() != nullptr ? v.data() : "";
      // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the view need not live
      // until Step.
      sqlite3_bind_text(stmt_.get(), ++index_, data, static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
      return *this;
    }
    // Ready to run again with new parameters.
    void Reset() {
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so a
      // reused statement must come through here first. Setting index_ to 0 makes the next Bind
      // fill parameter 1 again.
      sqlite3_reset(stmt_.get());
      sqlite3_clear_bindings(stmt_.get());
      index_ = 0;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_.get()); }
    std::int64_t Int(int col) const {
      return sqlite3_column_int64(stmt_.get(), col);
    }
    std::string Text(int col) const {
      // The text is fetched before its length because the fetch may convert the column, and the
      // byte count then describes the converted form. Building the string from that count keeps
      // embedded zero bytes; NULL becomes an empty string.
      const unsigned char* t = sqlite3_column_text(stmt_.get(), col);
      const int n = sqlite3_column_bytes(stmt_.get(), col);
      return t == nullptr ? std::string()
                          : std::string(reinterpret_cast<const char*>(t),
                                        static_cast<std::size_t>(n));
    }
    // Runs a statement that returns no rows.
    Status Run(std::string_view what) {
      if (!ok()) return owner_.Error(what);
      const int rc = Step();
      // A row is accepted as success too, though its content is ignored.
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return owner_.Error(what);
      return Status::Ok();
    }

   private:
    // Needed so that Run can report the connection's error. A statement must not outlive its Db.
    Db& owner_;
    StmtHandle stmt_;
    int rc_ = SQLITE_ERROR;
    int index_ = 0;
  };

  Status Exec(const char* sql, std::string_view what) {
    char* msg = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) {
      return Status::Ok();
    }
    // The message is copied before it is freed, since SQLite allocated it. Freeing null does
    // nothing.
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db.get());
    sqlite3_free(msg);
    return Status::Error(std::string(what) + ": " + text);
  }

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
    return e;
  }

  // Reads all rows into memory, so the caller holds plain copies once the lock is released. No
  // rows is a success with an empty vector, and callers that need one row test for that
  // themselves. An error midway discards the rows already read.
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
};

Journal::Journal(std::filesystem::path file, std::unique_ptr<Db> db)
    : file_(std::move(file)), db_(std::move(db)) {}

// Defined here because deleting the Db needs its full definition, which this file provides.
Journal::~Journal() = default;

// Checks run from the folder to the file to the database, so that a failure names the first thing
// that is wrong. A Journal is built only after the schema is in place.
Result<std::unique_ptr<Journal>> Journal::Open(
    const std::filesystem::path& dir) {
  std::error_code ec;
  // Tested before creation so that an ordinary file at this path gets its own message. An existing
  // folder passes, and creating it again is no error.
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
  // O_TRUNC lets a probe file left by an interrupted start be reused.
  const int fd =
      ::open(probe.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return Status::Error("state folder " + dir.string() +
                         " cannot be written: " + std::strerror(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());

  const std::filesystem::path file = dir / kFileName;
  auto db = std::make_unique<Db>();
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, so mu_ is what keeps two threads from
  // using it at once. A new method that touches db_ must take it.
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
      nullptr);
  // Ownership is taken before rc is examined: a failed open usually still yields a handle, which
  // carries the error text and has to be closed. From here raw is only a borrowed pointer.
  db->db.reset(raw);
  const std::string where = "journal " + file.string();
  if (rc != SQLITE_OK) {
    return Status::Error(
        where + " cannot be opened: " +
        (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  // When another connection holds the database lock, statements wait up to 5000 ms before failing
  // as busy.
  sqlite3_busy_timeout(raw, 5000);
  // The first read of the file is here: a file that is not a database fails
  // now, with SQLite's own words.
  if (Status s = db->Exec("PRAGMA journal_mode=WAL", where); !s.ok()) {
    return Status::Error(s.message() + " (not a journal of this node?)");
  }
  // In WAL mode, synchronous=FULL syncs the log at every commit, so a range reported as queued is
  // on disk before the caller learns of it.
  for (const char* pragma :
       {"PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (Status s = db->Exec(pragma, where); !s.ok()) return s;
  }
  // Can still fail on a valid database, for example when its ranges table lacks a column that an
  // index names.
  if (Status s = db->Exec(kSchema, where); !s.ok()) {
    return Status::Error(s.message() + " (not a journal of this node?)");
  }
  return std::unique_ptr<Journal>(new Journal(file, std::move(db)));
}

Result<std::vector<Admission>> Journal::AddRanges(
    const std::vector<RangeArrival>& arrivals, std::int64_t now_ms) {
  return AddBatch(arrivals, {}, now_ms, nullptr);
}

// Adds ranges and notifications in one transaction: either everything is stored or nothing is. The
// returned vector has one answer per arrival, in the same order. New ids are appended to ids, when
// given, before the commit, so they count only if the call succeeds.
Result<std::vector<Admission>> Journal::AddBatch(
    const std::vector<RangeArrival>& arrivals,
    const std::vector<NotificationArrival>& notifications, std::int64_t now_ms,
    std::vector<std::int64_t>* ids) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  // IMMEDIATE takes the write lock at the start, so no other connection can insert a key between
  // the lookup and the insert below.
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) return s;
  std::vector<Admission> out;
  out.reserve(arrivals.size());
  // Prepared once per commit: a flood commits thousands of rows at once.
  Db::Stmt find(d,
                "SELECT seq FROM ranges WHERE key = ? AND state IN "
                "('queued','retrying') LIMIT 1");
  Db::Stmt add(d,
               "INSERT INTO ranges(key, payload, sender, state, created_ms, "
               "updated_ms) VALUES(?, ?, ?, 'queued', ?, ?)");
  // The lookup sees rows inserted earlier in this same transaction, so duplicates within a batch
  // are caught as well: new keys A, B, A give queued, queued, already pending. Only queued and
  // retrying rows count as pending; a key whose row is processing, announced or done is queued
  // again.
  for (const RangeArrival& a : arrivals) {
    // Leaving the loop early keeps out shorter than arrivals, which is how the check before the
    // commit recognizes a failure.
    if (!find.ok() || !add.ok()) break;
    find.Reset();
    find.Bind(a.key);
    const int rc = find.Step();
    find.Reset();  // no read left open at the commit
    if (rc == SQLITE_ROW) {
      out.push_back(Admission::kAlreadyPending);
      continue;
    }
    if (rc != SQLITE_DONE) break;
    add.Reset();
    add.Bind(a.key).Bind(a.payload).Bind(a.sender).Bind(now_ms).Bind(now_ms);
    if (!add.Run("journal: add range").ok()) break;
    out.push_back(Admission::kQueued);
  }
  std::size_t noted = 0;
  // Notifications are written only when every arrival got an answer; otherwise the batch is about
  // to be rolled back.
  if (out.size() == arrivals.size() && !notifications.empty()) {
    // attempts starts at 1, so the first send is already counted and CountSend adds only the later
    // ones.
    Db::Stmt note(d,
                  "INSERT INTO notifications(payload, destination, ack_key, "
                  "attempts, state, created_ms, updated_ms, next_attempt_ms) "
                  "VALUES(?, ?, ?, 1, 'pending', ?, ?, ?)");
    for (const NotificationArrival& n : notifications) {
      note.Reset();
      note.Bind(n.payload)
          .Bind(n.destination)
          .Bind(n.ack_key)
          .Bind(now_ms)
          .Bind(now_ms)
          .Bind(n.next_attempt_ms);
      if (!note.Run("journal: add notification").ok()) break;
      // Must be read before the next insert replaces it.
      if (ids != nullptr) ids->push_back(sqlite3_last_insert_rowid(d.db.get()));
      ++noted;
    }
  }
  // With three arrivals and a failed insert on the second, out holds 1 entry against 3, and the
  // whole batch is undone.
  if (out.size() != arrivals.size() || noted != notifications.size()) {
    // The error text is taken first because the rollback would overwrite it.
    Status failed = d.Error("journal: add ranges");
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return failed;
  }
  // A commit that fails as busy leaves the transaction open, and the next BEGIN on this connection
  // would then fail; hence the rollback.
  if (Status s = d.Exec("COMMIT", "journal: commit"); !s.ok()) {
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return s;
  }
  return out;
}

// Picks a range without changing it; StartRange records that work has begun. Processing rows are
// candidates along with queued ones, so a range interrupted by a restart is handed out again. It
// also means that a second call before the state moves on returns the same range. Retrying ranges
// get a turn only when neither kind exists: with 3 retrying, 5 processing and 7 queued, the answer
// is 5.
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
  // The longest overdue retry comes first, and seq settles ties. A time equal to now_ms is already
  // due.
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

// Gives the earliest retry time even when it has passed, so a caller working out a wait must allow
// for a time before now.
Result<std::int64_t> Journal::NextRetryAt() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d,
             "SELECT MIN(next_attempt_ms), COUNT(*) FROM ranges WHERE state = "
             "'retrying'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: next retry");
  // MIN over no rows is NULL, which reads as 0, so the count is what tells "none" from a real
  // time.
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

// The state and the attempt count change in one statement, so a crash cannot leave one without the
// other. An unknown seq changes nothing and still returns Ok.
Status Journal::StartRange(std::int64_t seq, std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE ranges SET state = 'processing', attempts = attempts + 1, "
             "updated_ms = ? WHERE seq = ?");
  s.Bind(now_ms).Bind(seq);
  return s.Run("journal: start range");
}

// Overwrites last_error and next_attempt_ms every time, so values from an earlier failure do not
// linger; a caller that wants to keep them must pass them again. attempts is left alone, and no
// check is made that the move from the old state makes sense.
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
  return s.Run("journal: range state");
}

// Removes every unfinished row under the key, including one being processed, and returns how many
// went. Finished rows stay as history, and 0 is a normal answer.
Result<std::int64_t> Journal::DropRange(std::string_view key) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_, "DELETE FROM ranges WHERE key = ? AND state <> 'done'");
  s.Bind(key);
  if (Status st = s.Run("journal: drop range"); !st.ok()) return st;
  // SQLite keeps this count per connection and replaces it at the next change, so it is read while
  // the lock is still held.
  return static_cast<std::int64_t>(sqlite3_changes(db_->db.get()));
}

// Stores a single notification with the same starting values as AddBatch, but commits on its own.
// Use AddBatch when it must stand or fall together with a range.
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
  if (Status st = s.Run("journal: add notification"); !st.ok()) return st;
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_->db.get()));
}

// Marks every pending row that matches both the key and the destination, so an acknowledgement
// from one destination leaves another's copy pending. A repeated acknowledgement finds nothing
// pending and returns 0.
Result<std::int64_t> Journal::MarkDelivered(std::string_view destination,
                                            std::string_view ack_key,
                                            std::int64_t now_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET state = 'delivered', updated_ms = ?, "
             "last_error = '' WHERE state = 'pending' AND ack_key = ? AND "
             "destination = ?");
  s.Bind(now_ms).Bind(ack_key).Bind(destination);
  if (Status st = s.Run("journal: delivered"); !st.ok()) return st;
  return static_cast<std::int64_t>(sqlite3_changes(db_->db.get()));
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

// Rows come in the order they were added, not by due time, so when limit cuts the list the oldest
// notifications go first.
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

// Moves only rows that are already due. With now_ms 1000 and until_ms 5000, rows due at 900 and
// 1000 move to 5000, while one due at 3000 keeps its time. attempts is untouched, so waiting does
// not count as a send.
Result<std::int64_t> Journal::Postpone(std::string_view destination,
                                       std::int64_t now_ms,
                                       std::int64_t until_ms) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET next_attempt_ms = ? WHERE state = "
             "'pending' AND next_attempt_ms <= ? AND destination = ?");
  s.Bind(until_ms).Bind(now_ms).Bind(destination);
  if (Status st = s.Run("journal: postpone"); !st.ok()) return st;
  return static_cast<std::int64_t>(sqlite3_changes(db_->db.get()));
}

Result<std::vector<NotificationEntry>> Journal::AllNotifications() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  Db::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications ORDER BY id");
  return d.Rows<NotificationEntry>(s, Db::NotificationRow,
                                   "journal: list notifications");
}

// The pending condition matters when an acknowledgement arrives before the send is counted: the
// row stays delivered and the call still returns Ok.
Status Journal::CountSend(std::int64_t id, std::int64_t next_attempt_ms,
                          std::string_view error) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET attempts = attempts + 1, "
             "next_attempt_ms = ?, last_error = ?, updated_ms = ? WHERE id = ? "
             "AND state = 'pending'");
  s.Bind(next_attempt_ms).Bind(error).Bind(JournalNowMs()).Bind(id);
  return s.Run("journal: count send");
}

// A row already delivered is not turned into a failure. The new updated_ms is the time from which
// Prune measures the row's age.
Status Journal::FailNotification(std::int64_t id, std::string_view error) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_,
             "UPDATE notifications SET state = 'failed', last_error = ?, "
             "updated_ms = ? WHERE id = ? AND state = 'pending'");
  s.Bind(error).Bind(JournalNowMs()).Bind(id);
  return s.Run("journal: fail notification");
}

// Deletes the row whatever its state. The change count is what separates an unknown id from a
// successful delete.
Status Journal::DropNotification(std::int64_t id) {
  MutexLock hold(&mu_);
  Db::Stmt s(*db_, "DELETE FROM notifications WHERE id = ?");
  s.Bind(id);
  if (Status st = s.Run("journal: drop notification"); !st.ok()) return st;
  if (sqlite3_changes(db_->db.get()) == 0) {
    return Status::NotFound("no notification " + std::to_string(id));
  }
  return Status::Ok();
}

// The answer comes from the delivered rows still stored, so a destination drops out once Prune or
// DropNotification removes its last one.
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

// Deletes by last update, not by creation, and strictly before the limit: with before_ms 1000, a
// row updated at 1000 stays. Unfinished ranges and pending notifications are kept however old they
// are. Each of the two deletes commits on its own.
Result<std::int64_t> Journal::Prune(std::int64_t before_ms) {
  MutexLock hold(&mu_);
  Db& d = *db_;
  std::int64_t removed = 0;
  {
    Db::Stmt s(d, "DELETE FROM ranges WHERE state = 'done' AND updated_ms < ?");
    s.Bind(before_ms);
    if (Status st = s.Run("journal: prune ranges"); !st.ok()) return st;
    // Added up before the second delete replaces SQLite's count.
    removed += sqlite3_changes(d.db.get());
  }
  Db::Stmt s(d,
             "DELETE FROM notifications WHERE state IN ('delivered','failed') "
             "AND updated_ms < ?");
  s.Bind(before_ms);
  if (Status st = s.Run("journal: prune notifications"); !st.ok()) return st;
  removed += sqlite3_changes(d.db.get());
  return removed;
}

// Both queries run under one hold of the lock, so no other method of this journal can change rows
// between them.
Result<JournalCounts> Journal::Counts() {
  MutexLock hold(&mu_);
  Db& d = *db_;
  JournalCounts c;
  {
    Db::Stmt s(d,
               "SELECT state, COUNT(*), MIN(created_ms) FROM ranges WHERE "
               "state <> 'done' GROUP BY state");
    if (!s.ok()) return d.Error("journal: counts");
    // A state with no rows yields no group, so its counter keeps its initial value.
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
      // Zero stands for "nothing seen yet", so the first group sets the time and later ones can
      // only lower it: queued from 500 and retrying from 300 give 300.
      if (c.oldest_unfinished_ms == 0 || oldest < c.oldest_unfinished_ms) {
        c.oldest_unfinished_ms = oldest;
      }
    }
  }
  // COALESCE turns the NULL minimum of an empty set into 0, so the oldest time is 0 when nothing
  // is pending.
  Db::Stmt s(d,
             "SELECT COUNT(*), COALESCE(MIN(created_ms), 0) FROM "
             "notifications WHERE state = 'pending'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: counts");
  c.undelivered = s.Int(0);
  c.oldest_undelivered_ms = s.Int(1);
  return c;
}

}  // namespace prefer
