// The ranges table: arriving "bidding" ranges in arrival order and their
// processing state. Rows are added by the writer's group commit
// (journal_writer.cc).
#include "journal/journal.h"

#include <string>

#include "journal/sqlite_db.h"

namespace prefer {

using journal_internal::SqliteDb;

namespace {

// The column order is a contract with RangeRow, which reads by position: seq is 0, key is 1, stype
// is 13. A column added or moved here needs the same change there, or fields silently take each
// other's values.
constexpr const char* kRangeColumns =
    "seq, key, payload, sender, state, created_ms, updated_ms, attempts, "
    "last_error, next_attempt_ms, resume_after, gtid, lteid, stype";

// Reverses RangeStateName. A text it does not know reads as kQueued instead of failing.
RangeState RangeStateFrom(std::string_view s) {
  if (s == "processing") return RangeState::kProcessing;
  if (s == "announced") return RangeState::kAnnounced;
  if (s == "done") return RangeState::kDone;
  if (s == "retrying") return RangeState::kRetrying;
  return RangeState::kQueued;
}

RangeEntry RangeRow(const SqliteDb::Stmt& s) {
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
  e.gtid = s.Text(11);
  e.lteid = s.Text(12);
  e.stype = s.Text(13);
  return e;
}

}  // namespace

// These texts are what the table stores and what the SQL literals in this file compare against, so
// renaming one means changing the queries, RangeStateFrom and the rows already on disk.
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

// Picks in two passes and changes nothing; StartRange records the start. A range still marked
// 'processing' is handed out again until its state changes, ahead of later arrivals. Retries come
// second: with seq 1 retrying and due at 4000, seq 3 queued and now_ms 5000, seq 3 is returned,
// and seq 1 only once nothing is queued or processing.
Result<RangeEntry> Journal::NextRange(std::int64_t now_ms) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  {
    SqliteDb::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                      " FROM ranges WHERE state IN ('queued','processing') "
                      "ORDER BY seq LIMIT 1");
    Result<std::vector<RangeEntry>> rows =
        d.Rows<RangeEntry>(s, RangeRow, "journal: next range");
    if (!rows.ok()) return rows.status();
    if (!rows->empty()) return rows->front();
  }
  SqliteDb::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                    " FROM ranges WHERE state = 'retrying' AND "
                    "next_attempt_ms <= ? ORDER BY next_attempt_ms, seq "
                    "LIMIT 1");
  // The bound is inclusive: a retry set for exactly now_ms is due.
  s.Bind(now_ms);
  Result<std::vector<RangeEntry>> rows =
      d.Rows<RangeEntry>(s, RangeRow, "journal: next range");
  if (!rows.ok()) return rows.status();
  // NotFound means there is nothing to do now, distinct from the database errors returned above.
  if (rows->empty()) return Status::NotFound("no range is due");
  return rows->front();
}

Result<std::int64_t> Journal::NextRetryAt() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d,
             "SELECT MIN(next_attempt_ms), COUNT(*) FROM ranges WHERE state = "
             "'retrying'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: next retry");
  // MIN over no rows is NULL, which Int reads as 0, so the count is what tells "nothing is
  // retrying" from a retry time of 0.
  if (s.Int(1) == 0) return Status::NotFound("no range is retrying");
  return s.Int(0);
}

Result<std::vector<RangeEntry>> Journal::RangesIn(RangeState state) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d, std::string("SELECT ") + kRangeColumns +
                    " FROM ranges WHERE state = ? ORDER BY seq");
  s.Bind(RangeStateName(state));
  return d.Rows<RangeEntry>(s, RangeRow, "journal: list ranges");
}

Result<std::vector<RangeEntry>> Journal::AllRanges() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(
      d, std::string("SELECT ") + kRangeColumns + " FROM ranges ORDER BY seq");
  return d.Rows<RangeEntry>(s, RangeRow, "journal: list ranges");
}

// The attempt is counted inside the UPDATE, so a second call for the same range counts a second
// attempt. last_error, next_attempt_ms and resume_after keep their values.
Status Journal::StartRange(std::int64_t seq, std::int64_t now_ms) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "UPDATE ranges SET state = 'processing', attempts = attempts + 1, "
             "updated_ms = ? WHERE seq = ?");
  s.Bind(now_ms).Bind(seq);
  return Noted(s.Run("journal: start range"));
}

// Each call overwrites last_error and next_attempt_ms along with the state, so a caller must pass
// again whatever it wants kept. NextRange looks at next_attempt_ms only for 'retrying' rows.
Status Journal::SetRangeState(std::int64_t seq, RangeState state,
                              std::int64_t now_ms, std::string_view error,
                              std::int64_t next_attempt_ms) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "UPDATE ranges SET state = ?, updated_ms = ?, last_error = ?, "
             "next_attempt_ms = ? WHERE seq = ?");
  s.Bind(RangeStateName(state))
      .Bind(now_ms)
      .Bind(error)
      .Bind(next_attempt_ms)
      .Bind(seq);
  return Noted(s.Run("journal: range state"));
}

// Touches neither state nor attempts. StartRange and SetRangeState leave resume_after alone, so
// the point stays through a retry.
Status Journal::SetRangeResume(std::int64_t seq, std::string_view after,
                               std::int64_t now_ms) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "UPDATE ranges SET resume_after = ?, updated_ms = ? WHERE seq = "
             "?");
  s.Bind(after).Bind(now_ms).Bind(seq);
  return Noted(s.Run("journal: range resume point"));
}

// Rows already 'done' stay, even under the same key. The result is the number of rows deleted, 0
// when none matched.
Result<std::int64_t> Journal::DropRange(std::string_view key) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_, "DELETE FROM ranges WHERE key = ? AND state <> 'done'");
  s.Bind(key);
  if (Status st = Noted(s.Run("journal: drop range")); !st.ok()) return st;
  // Read while mu_ is still held: SQLite keeps one change count per connection, and another
  // thread's write would replace it.
  return db_->Changes();
}

// The ranges by state, and the pending notifications beside them.
Result<JournalCounts> Journal::Counts() {
  // Held across both queries, so no other method here that takes mu_ can change the ranges between
  // the two counts.
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  JournalCounts c;
  {
    SqliteDb::Stmt s(d,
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
      // 0 stands for "none seen yet". With groups whose oldest rows are from 900 and 400, the
      // field goes 0, 900, 400.
      if (c.oldest_unfinished_ms == 0 || oldest < c.oldest_unfinished_ms) {
        c.oldest_unfinished_ms = oldest;
      }
    }
  }
  SqliteDb::Stmt s(d,
             "SELECT COUNT(*), COALESCE(MIN(created_ms), 0) FROM "
             "notifications WHERE state = 'pending'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: counts");
  c.undelivered = s.Int(0);
  c.oldest_undelivered_ms = s.Int(1);
  return c;
}

}  // namespace prefer
