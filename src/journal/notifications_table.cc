// The notifications table: what the node sends to the next node (and
// passes on), each kept until its acknowledgement arrives or it is given up.
// Rows are added and marked delivered by the writer's group commit
// (journal_writer.cc).
#include "journal/journal.h"

#include <algorithm>
#include <string>

#include "journal/sqlite_db.h"

namespace prefer {

using journal_internal::SqliteDb;

namespace {

// NotificationRow reads these columns by position, id at 0 through port at 14, so a change in the
// list or its order needs the same change there.
constexpr const char* kNotificationColumns =
    "id, payload, destination, ack_key, attempts, state, created_ms, "
    "next_attempt_ms, last_error, passed, gtid, lteid, stype, host, port";

// Text other than 'delivered' or 'failed' is read as pending, so a row with an unknown state is
// still reported rather than rejected.
NotificationState NotificationStateFrom(std::string_view s) {
  if (s == "delivered") return NotificationState::kDelivered;
  if (s == "failed") return NotificationState::kFailed;
  return NotificationState::kPending;
}

NotificationEntry NotificationRow(const SqliteDb::Stmt& s) {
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
  e.gtid = s.Text(10);
  e.lteid = s.Text(11);
  e.stype = s.Text(12);
  e.host = s.Text(13);
  e.port = s.Int(14);
  return e;
}

}  // namespace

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

Result<NotificationEntry> Journal::Notification(std::int64_t id) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications WHERE id = ?");
  s.Bind(id);
  Result<std::vector<NotificationEntry>> rows = d.Rows<NotificationEntry>(
      s, NotificationRow, "journal: notification");
  if (!rows.ok()) return rows.status();
  if (rows->empty()) {
    return Status::NotFound("no notification " + std::to_string(id));
  }
  return rows->front();
}

// Order is by id, not by due time: at now 1000, row 4 due at 1000 comes before row 7 due at 900. A
// row due exactly now is included.
Result<std::vector<NotificationEntry>> Journal::DueNotifications(
    std::int64_t now_ms, std::int64_t limit) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications WHERE state = 'pending' AND "
                    "next_attempt_ms <= ? ORDER BY id LIMIT ?");
  s.Bind(now_ms).Bind(limit);
  return d.Rows<NotificationEntry>(s, NotificationRow,
                                   "journal: due notifications");
}

// Moves only the rows already due and leaves later times alone: with now 1000 and until 5000, a
// row at 800 moves to 5000 and one at 1200 stays. The result is the number of rows moved, which
// may be 0.
Result<std::int64_t> Journal::Postpone(std::string_view destination,
                                       std::int64_t now_ms,
                                       std::int64_t until_ms) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "UPDATE notifications SET next_attempt_ms = ? WHERE state = "
             "'pending' AND next_attempt_ms <= ? AND destination = ?");
  s.Bind(until_ms).Bind(now_ms).Bind(destination);
  if (Status st = Noted(s.Run("journal: postpone")); !st.ok()) return st;
  return db_->Changes();
}

Result<std::vector<NotificationEntry>> Journal::AllNotifications() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d, std::string("SELECT ") + kNotificationColumns +
                    " FROM notifications ORDER BY id");
  return d.Rows<NotificationEntry>(s, NotificationRow,
                                   "journal: list notifications");
}

// The condition on 'pending' leaves a row unchanged if it was delivered or failed in the meantime;
// the update then matches nothing, which still counts as success.
Status Journal::CountSend(std::int64_t id, std::int64_t next_attempt_ms,
                          std::string_view error) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_,
             "UPDATE notifications SET attempts = attempts + 1, "
             "next_attempt_ms = ?, last_error = ?, updated_ms = ? WHERE id = ? "
             "AND state = 'pending'");
  s.Bind(next_attempt_ms).Bind(error).Bind(JournalNowMs()).Bind(id);
  return Noted(s.Run("journal: count send"));
}

// Counts a list of sends in one transaction, so many rows share one commit. The first failing row
// ends the loop and the rollback takes back those before it: if the third of five fails, none is
// counted.
Status Journal::CountSends(const std::vector<SendCount>& sends) {
  if (sends.empty()) return Status::Ok();
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  const std::int64_t now = JournalNowMs();
  Status st = Status::Ok();
  {
    SqliteDb::Stmt s(d,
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
  if (!st.ok()) (void)d.Exec("ROLLBACK", "journal: rollback");
  return Noted(st);
}

// The delete must come first. For a passed-on row the update then matches nothing; in the other
// order the row would already be 'failed', the delete would miss it and it would stay listed.
Status Journal::FailNotification(std::int64_t id, std::string_view error) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  // A passed-on notification given up leaves the journal; the node's own
  // stays listed as failed until it is pruned.
  SqliteDb::Stmt drop(d,
                "DELETE FROM notifications WHERE id = ? AND state = 'pending' "
                "AND passed = 1");
  drop.Bind(id);
  if (Status st = Noted(drop.Run("journal: fail notification")); !st.ok()) {
    return st;
  }
  SqliteDb::Stmt s(d,
             "UPDATE notifications SET state = 'failed', last_error = ?, "
             "updated_ms = ? WHERE id = ? AND state = 'pending'");
  s.Bind(error).Bind(JournalNowMs()).Bind(id);
  return Noted(s.Run("journal: fail notification"));
}

// Keeps the `keep` pending notifications with the highest ids and gives up the rest. The returned
// entries are read before the change, so they still show the state pending and their earlier error
// text.
Result<std::vector<NotificationEntry>> Journal::GiveUpBeyond(
    std::int64_t keep, std::string_view error) {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt count(d, "SELECT COUNT(*) FROM notifications WHERE state = 'pending'");
  if (!count.ok() || count.Step() != SQLITE_ROW) {
    return d.Error("journal: give up");
  }
  // With 12 pending and keep 10, over is 2. A negative keep counts as 0, which gives up everything
  // pending.
  const std::int64_t over = count.Int(0) - std::max<std::int64_t>(keep, 0);
  count.Reset();
  if (over <= 0) return std::vector<NotificationEntry>{};
  SqliteDb::Stmt oldest(d, std::string("SELECT ") + kNotificationColumns +
                         " FROM notifications WHERE state = 'pending' ORDER "
                         "BY id LIMIT ?");
  oldest.Bind(over);
  Result<std::vector<NotificationEntry>> rows = d.Rows<NotificationEntry>(
      oldest, NotificationRow, "journal: give up");
  oldest.Reset();
  if (!rows.ok() || rows->empty()) return rows;
  // Rows come in id order, so the last id marks the cut: if the two oldest are 3 and 5, `id <= 5`
  // selects just those two among the pending rows. The mutex, held since the count, keeps the
  // journal's other methods from changing rows in between.
  const std::int64_t last = rows->back().id;
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  // Passed-on rows are deleted before the rest are marked failed, since after the update they
  // would no longer be pending and the delete would miss them.
  SqliteDb::Stmt drop(d,
                "DELETE FROM notifications WHERE state = 'pending' AND passed "
                "= 1 AND id <= ?");
  drop.Bind(last);
  SqliteDb::Stmt fail(d,
                "UPDATE notifications SET state = 'failed', last_error = ?, "
                "updated_ms = ? WHERE state = 'pending' AND id <= ?");
  fail.Bind(error).Bind(JournalNowMs()).Bind(last);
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
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d,
             "SELECT MIN(next_attempt_ms), COUNT(*) FROM notifications WHERE "
             "state = 'pending'");
  if (!s.ok() || s.Step() != SQLITE_ROW) return d.Error("journal: next due");
  // MIN over no rows is NULL, which would read as 0 and look like a time long past; the count
  // tells that case apart from a real due time.
  if (s.Int(1) == 0) return Status::NotFound("no notification is pending");
  return s.Int(0);
}

// Gives for each destination the number of pending notifications and the creation time of the
// oldest; a destination with none pending has no entry.
Result<std::vector<DestinationBacklog>> Journal::Backlog() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d,
             "SELECT destination, COUNT(*), MIN(created_ms) FROM notifications "
             "WHERE state = 'pending' GROUP BY destination ORDER BY "
             "destination");
  return d.Rows<DestinationBacklog>(
      s,
      [](const SqliteDb::Stmt& st) {
        return DestinationBacklog{st.Text(0), st.Int(1), st.Int(2)};
      },
      "journal: backlog");
}

// Removes the row whatever its state, unlike the changes above, which touch only pending ones. The
// number of changed rows reveals an unknown id, since a DELETE that matches nothing succeeds.
Status Journal::DropNotification(std::int64_t id) {
  MutexLock hold(&mu_);
  SqliteDb::Stmt s(*db_, "DELETE FROM notifications WHERE id = ?");
  s.Bind(id);
  if (Status st = Noted(s.Run("journal: drop notification")); !st.ok()) {
    return st;
  }
  if (db_->Changes() == 0) {
    return Status::NotFound("no notification " + std::to_string(id));
  }
  return Status::Ok();
}

// Reads only rows kept as delivered. MarkDelivered deletes a passed-on notification instead of
// marking it, so a destination that has acknowledged only those does not appear.
Result<std::vector<std::string>> Journal::AcknowledgingDestinations() {
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  SqliteDb::Stmt s(d,
             "SELECT DISTINCT destination FROM notifications WHERE state = "
             "'delivered'");
  return d.Rows<std::string>(
      s, [](const SqliteDb::Stmt& st) { return st.Text(0); },
      "journal: destinations");
}


}  // namespace prefer
