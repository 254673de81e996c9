// The journal's private SQLite wrapper: one connection and the statements
// prepared on it, kept for the connection's life (the outbox and the writer
// run the same few all day). Used only inside the journal module, with the
// journal's lock held; nothing outside src/journal/ includes this header.
#ifndef PREFER_JOURNAL_SQLITE_DB_H_
#define PREFER_JOURNAL_SQLITE_DB_H_

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/status.h"

namespace prefer::journal_internal {

struct CloseDb {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using DbHandle = std::unique_ptr<sqlite3, CloseDb>;
using StmtHandle = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

class SqliteDb {
 public:
  DbHandle db;
  // Declared after `db`, so finalized before the connection closes.
  std::unordered_map<std::string, StmtHandle> statements;

  Status Error(std::string_view what) const {
    if (!db) return Status::Error(std::string(what) + ": journal is not open");
    return Status::Error(std::string(what) + ": " + sqlite3_errmsg(db.get()));
  }

  // Closes the connection (statements first).
  void Close() {
    statements.clear();
    db.reset();
  }

  // A kept statement, reset, with its parameters bound in order. It is reset
  // again when the object goes, so no read stays open.
  class Stmt {
   public:
    Stmt(SqliteDb& owner, const std::string& sql) : owner_(owner) {
      if (!owner.db) return;
      auto it = owner.statements.find(sql);
      if (it == owner.statements.end()) {
        sqlite3_stmt* s = nullptr;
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
        sqlite3_clear_bindings(stmt_);
      }
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Stmt& Bind(std::int64_t v) {
      sqlite3_bind_int64(stmt_, ++index_, v);
      return *this;
    }
    Stmt& Bind(std::string_view v) {
      // An empty view may have no data; SQLite would bind NULL for it.
      const char* data = v.data() != nullptr ? v.data() : "";
      sqlite3_bind_text(stmt_, ++index_, data, static_cast<int>(v.size()),
                        SQLITE_TRANSIENT);
      return *this;
    }
    // Ready to run again with new parameters.
    void Reset() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      index_ = 0;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_MISUSE; }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string Text(int col) const {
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
      if (rc != SQLITE_DONE && rc != SQLITE_ROW) return owner_.Error(what);
      return Status::Ok();
    }

   private:
    SqliteDb& owner_;
    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
  };

  Status Exec(const char* sql, std::string_view what) {
    if (!db) return Error(what);
    char* msg = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &msg) == SQLITE_OK) {
      return Status::Ok();
    }
    std::string text = msg != nullptr ? msg : sqlite3_errmsg(db.get());
    sqlite3_free(msg);
    return Status::Error(std::string(what) + ": " + text);
  }

  std::int64_t Changes() const { return sqlite3_changes(db.get()); }
  std::int64_t LastInsertId() const {
    return sqlite3_last_insert_rowid(db.get());
  }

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
};

}  // namespace prefer::journal_internal

#endif  // PREFER_JOURNAL_SQLITE_DB_H_
