// The journal file: preparing the state folder, opening and migrating the
// file, the integrity check, keeping the file at its path, checkpoints,
// pruning and the counts. The tables' own statements are in
// ranges_table.cc and notifications_table.cc, the group commit in
// journal_writer.cc.
#include "journal/journal.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "journal/journal_schema.h"
#include "journal/sqlite_db.h"
#include "platform/unique_fd.h"

namespace prefer {

using journal_internal::Migrate;
using journal_internal::SqliteDb;
using journal_internal::kSchema;

namespace {

// The write-ahead log is cut back to this size after a checkpoint, so a
// burst of writes does not leave a large file behind.
constexpr const char* kWalLimitPragma = "PRAGMA journal_size_limit=4194304";

}  // namespace

std::int64_t JournalNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}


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

bool IsCorruption(sqlite3* db) {
  const int code = db != nullptr ? sqlite3_errcode(db) : SQLITE_OK;
  return code == SQLITE_CORRUPT;
}

// Opens `file` for reading and writing with the node's settings, its tables
// and the integrity check. `where` names it in messages.
Status OpenConnection(const std::filesystem::path& file, SqliteDb& db);

}  // namespace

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
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "prefer-journal-check-XXXXXX")
            .string();
    if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace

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
    std::filesystem::path wal_copy = copy;
    wal_copy += "-wal";
    std::filesystem::copy_file(wal, wal_copy, ec);
    if (ec) {
      return Status::Error(where + " cannot be read: " + wal.string() + ": " +
                           ec.message());
    }
  }
  SqliteDb d;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(copy.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  d.db.reset(raw);
  if (rc != SQLITE_OK) {
    return Status::Error(
        where + " cannot be opened: " +
        (raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_busy_timeout(raw, 5000);
  const std::string findings = d.QuickCheck();
  if (!findings.empty()) {
    if (sqlite3_errcode(raw) == SQLITE_NOTADB) {
      return Status::Error(where + ": " + findings +
                           " (not a journal of this node?)");
    }
    return Status::Error(DamagedMessage(file, findings));
  }
  SqliteDb::Stmt tables(
      d, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
         "('ranges','notifications')");
  if (!tables.ok() || tables.Step() != SQLITE_ROW || tables.Int(0) != 2) {
    return Status::Error(where + " holds no journal tables (not a journal of "
                                 "this node?)");
  }
  return Status::Ok();
}

namespace {

Status OpenConnection(const std::filesystem::path& file, SqliteDb& db) {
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
    if (IsCorruption(raw)) {
      return fail(Status::Error(DamagedMessage(file, s.message())));
    }
    return fail(Status::Error(s.message() + " (not a journal of this node?)"));
  }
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
  if (Status s = Migrate(db, where); !s.ok()) return fail(s);
  return Status::Ok();
}


}  // namespace

Journal::Journal(std::filesystem::path file, std::unique_ptr<SqliteDb> db)
    : file_(std::move(file)), db_(std::move(db)) {
  MutexLock hold(&mu_);
  RememberIdentity();
}

Journal::~Journal() = default;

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
  auto db = std::make_unique<SqliteDb>();
  if (Status s = OpenConnection(file, *db); !s.ok()) return s;
  return std::unique_ptr<Journal>(new Journal(file, std::move(db)));
}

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

Result<std::int64_t> Journal::Prune(std::int64_t before_ms) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  std::int64_t removed = 0;
  {
    SqliteDb::Stmt s(d, "DELETE FROM ranges WHERE state = 'done' AND updated_ms < ?");
    s.Bind(before_ms);
    if (Status st = Noted(s.Run("journal: prune ranges")); !st.ok()) return st;
    removed += d.Changes();
  }
  SqliteDb::Stmt s(d,
             "DELETE FROM notifications WHERE state IN ('delivered','failed') "
             "AND updated_ms < ?");
  s.Bind(before_ms);
  if (Status st = Noted(s.Run("journal: prune notifications")); !st.ok()) {
    return st;
  }
  removed += d.Changes();
  return removed;
}

Status Journal::ProbeWrite() {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "INSERT INTO health(id, probed_ms) VALUES(1, ?) ON CONFLICT(id) "
             "DO UPDATE SET probed_ms = excluded.probed_ms");
  s.Bind(JournalNowMs());
  return Noted(s.Run("journal: write"));
}

Status Journal::Checkpoint() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  if (!d.db) return d.Error("journal: checkpoint");
  int log = 0, moved = 0;
  if (sqlite3_wal_checkpoint_v2(d.db.get(), nullptr,
                                SQLITE_CHECKPOINT_TRUNCATE, &log,
                                &moved) != SQLITE_OK) {
    return d.Error("journal: checkpoint");
  }
  return d.Exec("PRAGMA incremental_vacuum", "journal: vacuum");
}

Result<std::string> Journal::KeepFileInPlace() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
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
  std::filesystem::remove(fresh.string() + "-journal", ec);
  {
    SqliteDb copy;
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
    const std::filesystem::path aside =
        file_.string() + ".replaced-" + std::to_string(JournalNowMs());
    std::filesystem::rename(file_, aside, ec);
  }
  std::filesystem::rename(fresh, file_, ec);
  if (ec) {
    return Status::Error("journal: " + fresh.string() +
                         " cannot take the journal's name: " + ec.message());
  }
  if (Status s = OpenConnection(file_, d); !s.ok()) return s;
  RememberIdentity();
  return found;
}


}  // namespace prefer
