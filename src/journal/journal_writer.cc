/*
 * Callers add entries to three queues under one mutex, and a single thread takes whatever is
 * queued, hands it to Journal::Commit as one batch and answers the callbacks. Commit, also defined
 * here, runs the batch in one SQLite transaction: ranges, then notifications, then deliveries,
 * with one result appended per entry. Entry i of a queue is answered with value i of its result
 * list, so both sides must keep that order. A failed step undoes the whole batch, and every
 * callback of the group gets the error.
 */
#include "journal/journal_writer.h"

#include <chrono>
#include <future>

#include "journal/sqlite_db.h"
#include "platform/thread_top.h"

namespace prefer {

using journal_internal::SqliteDb;

// A limit of 0 becomes 1, since Waiting() >= 0 holds even for empty queues and a submit would then
// wait until the stop. The thread is the last member, so the mutex, the queues and the flag exist
// before Run first uses them.
JournalWriter::JournalWriter(Journal& journal, std::size_t max_pending)
    : journal_(journal),
      max_pending_(max_pending > 0 ? max_pending : 1),
      thread_([this] { Run(); }) {}

JournalWriter::~JournalWriter() {
  {
    // The flag changes under the mutex, so the writer cannot test it, miss the change and then
    // sleep through the signal below.
    MutexLock hold(&mu_);
    stopping_ = true;
  }
  work_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

// The limit counts the three queues together: with a limit of 4, two ranges, one notification and
// one acknowledgement make the next submit wait. Entries already taken by Run no longer count, so
// a new group can gather during a commit.
void JournalWriter::SubmitRange(RangeArrival arrival, RangeDone done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    ranges_.emplace_back(std::move(arrival), std::move(done));
  }
  work_.Signal();
}

void JournalWriter::SubmitNotification(NotificationArrival n,
                                     NotificationDone done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    notes_.emplace_back(std::move(n), std::move(done));
  }
  work_.Signal();
}

void JournalWriter::SubmitDelivery(DeliveryArrival d, DeliveryDone done) {
  {
    MutexLock hold(&mu_);
    while (Waiting() >= max_pending_ && !stopping_) space_.Wait(mu_);
    deliveries_.emplace_back(std::move(d), std::move(done));
  }
  work_.Signal();
}

Result<std::int64_t> JournalWriter::AddNotification(NotificationArrival n) {
  // The writer thread must not wait for the next group commit, because it is the thread that would
  // make it; a callback that adds a notification therefore commits directly.
  bool alone = std::this_thread::get_id() == thread_.get_id();
  if (!alone) {
    MutexLock hold(&mu_);
    alone = stopping_;
  }
  if (alone) {
    JournalBatch batch;
    batch.notifications.push_back(std::move(n));
    Result<JournalBatchResult> r = journal_.Commit(batch, JournalNowMs());
    if (!r.ok()) return r.status();
    if (r->ids.empty()) return Status::Error("journal: no id");
    return r->ids.front();
  }
  std::promise<Result<std::int64_t>> recorded;
  std::future<Result<std::int64_t>> id = recorded.get_future();
  SubmitNotification(std::move(n),
                     [&recorded](const Result<std::int64_t>& r) {
                       recorded.set_value(r);
                     });
  return id.get();
}

namespace {

// Calls each entry's `done` with its result of the commit: its value from
// `values` (the commit's list for this kind of entry), or the commit's
// error. Each answer on its own: one that fails does not keep the others
// back.
template <class Arrival, class Value>
void Answer(
    std::vector<std::pair<Arrival, std::function<void(const Result<Value>&)>>>&
        entries,
    const Result<JournalBatchResult>& added, const std::vector<Value>* values,
    const char* missing) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto& done = entries[i].second;
    if (!done) continue;
    RunRound("journal writer", "answering a commit", [&] {
      // The error is tested first: `values` is null when the commit failed, so it may be read only
      // after this test.
      if (!added.ok()) {
        done(Result<Value>(added.status()));
      } else if (i < values->size()) {
        done(Result<Value>((*values)[i]));
      } else {
        done(Result<Value>(Status::Error(missing)));
      }
    }, std::chrono::milliseconds(0));
  }
}

}  // namespace

// Loops over groups until the stop flag is set and nothing waits. A stop with entries still queued
// gets one more round, so these are committed and answered before the thread ends.
void JournalWriter::Run() {
  for (;;) {
    std::vector<std::pair<RangeArrival, RangeDone>> ranges;
    std::vector<std::pair<NotificationArrival, NotificationDone>> notes;
    std::vector<std::pair<DeliveryArrival, DeliveryDone>> deliveries;
    {
      MutexLock hold(&mu_);
      while (Waiting() == 0 && !stopping_) work_.Wait(mu_);
      if (Waiting() == 0) return;
      // Swapping with empty vectors takes the whole group at once and leaves the queues empty, so
      // the mutex is free during the disk write and the callbacks.
      ranges.swap(ranges_);
      notes.swap(notes_);
      deliveries.swap(deliveries_);
    }
    space_.SignalAll();
    // A group that cannot be committed for want of memory is answered as a
    // failed commit, so every waiting caller hears of it.
    Result<JournalBatchResult> added = Status::Error("journal: not committed");
    RunRound("journal writer", "a group commit", [&] {
      JournalBatch batch;
      batch.ranges.reserve(ranges.size());
      for (auto& [r, done] : ranges) batch.ranges.push_back(std::move(r));
      batch.notifications.reserve(notes.size());
      for (auto& [n, done] : notes) {
        batch.notifications.push_back(std::move(n));
      }
      batch.deliveries.reserve(deliveries.size());
      for (auto& [d, done] : deliveries) {
        batch.deliveries.push_back(std::move(d));
      }
      added = journal_.Commit(batch, JournalNowMs());
    }, std::chrono::milliseconds(0));
    // Ranges are answered before notifications, and those before acknowledgements, so submission
    // order holds within each kind but not across kinds.
    const JournalBatchResult* r = added.ok() ? &*added : nullptr;
    Answer(ranges, added, r != nullptr ? &r->admissions : nullptr,
           "journal: no admission");
    Answer(notes, added, r != nullptr ? &r->ids : nullptr, "journal: no id");
    Answer(deliveries, added, r != nullptr ? &r->delivered : nullptr,
           "journal: no count");
  }
}

namespace {

// The steps of the group commit, inside its transaction. Each returns null,
// or what failed (the connection's error then tells why).

const char* AddRanges(SqliteDb& d, const std::vector<RangeArrival>& ranges,
                      std::int64_t now_ms, std::vector<Admission>& out) {
  // Only a queued or retrying range blocks its key; one in another state, such as 'announced',
  // lets the same key be added again.
  SqliteDb::Stmt find(d,
                      "SELECT seq FROM ranges WHERE key = ? AND state IN "
                      "('queued','retrying') LIMIT 1");
  SqliteDb::Stmt add(d,
                     "INSERT INTO ranges(key, payload, sender, state, "
                     "created_ms, updated_ms, gtid, lteid, stype) VALUES(?, "
                     "?, ?, 'queued', ?, ?, ?, ?, ?)");
  out.reserve(ranges.size());
  for (const RangeArrival& a : ranges) {
    if (!find.ok() || !add.ok()) return "journal: add ranges";
    const Notification& n = a.notification;
    // The lookup also sees rows inserted earlier in this transaction: if a key that is not yet
    // waiting comes twice in one batch, the first gets kQueued and the second kAlreadyPending.
    find.Reset();
    find.Bind(n.key);
    const int rc = find.Step();
    find.Reset();  // no read left open at the commit
    if (rc == SQLITE_ROW) {
      out.push_back(Admission::kAlreadyPending);
      continue;
    }
    if (rc != SQLITE_DONE) return "journal: add ranges";
    add.Reset();
    add.Bind(n.key)
        .Bind(n.payload)
        .Bind(a.sender)
        .Bind(now_ms)
        .Bind(now_ms)
        .Bind(n.gtid)
        .Bind(n.lteid)
        .Bind(n.stype);
    if (!add.Run("journal: add range").ok()) return "journal: add ranges";
    out.push_back(Admission::kQueued);
  }
  return nullptr;
}

// Each row starts as pending with attempts already at 1, so the first CountSend makes it 2.
const char* AddNotifications(SqliteDb& d,
                             const std::vector<NotificationArrival>& notes,
                             std::int64_t now_ms,
                             std::vector<std::int64_t>& ids) {
  if (notes.empty()) return nullptr;
  SqliteDb::Stmt note(d,
                      "INSERT INTO notifications(payload, destination, "
                      "ack_key, attempts, state, created_ms, updated_ms, "
                      "next_attempt_ms, passed, gtid, lteid, stype, host, "
                      "port) VALUES(?, ?, ?, 1, 'pending', ?, ?, ?, ?, ?, ?, "
                      "?, ?, ?)");
  for (const NotificationArrival& a : notes) {
    const Notification& n = a.notification;
    note.Reset();
    note.Bind(n.payload)
        .Bind(a.destination)
        .Bind(n.key)
        .Bind(now_ms)
        .Bind(now_ms)
        .Bind(a.next_attempt_ms)
        .Bind(std::int64_t{a.passed ? 1 : 0})
        .Bind(n.gtid)
        .Bind(n.lteid)
        .Bind(n.stype)
        .Bind(a.host)
        .Bind(a.port);
    if (!note.Run("journal: add notification").ok()) {
      return "journal: add notification";
    }
    ids.push_back(d.LastInsertId());
    // The range changes state in the same transaction as the insert of its notification, so after
    // a crash the journal holds both changes or neither. A value of 0 means that no range goes
    // with this notification.
    if (a.announces != 0) {
      SqliteDb::Stmt announce(d,
                              "UPDATE ranges SET state = 'announced', "
                              "updated_ms = ?, last_error = '', "
                              "next_attempt_ms = 0 WHERE seq = ?");
      announce.Bind(now_ms).Bind(a.announces);
      if (!announce.Run("journal: range announced").ok()) {
        return "journal: range announced";
      }
    }
  }
  return nullptr;
}

// Runs after AddNotifications, so an acknowledgement can match a notification from its own batch.
// The count covers only rows still pending: a repeated acknowledgement finds none and reports 0.
const char* MarkDelivered(SqliteDb& d,
                          const std::vector<DeliveryArrival>& deliveries,
                          std::int64_t now_ms,
                          std::vector<std::int64_t>& delivered) {
  if (deliveries.empty()) return nullptr;
  // A passed-on notification needs no history once delivered.
  SqliteDb::Stmt drop(d,
                      "DELETE FROM notifications WHERE state = 'pending' AND "
                      "passed = 1 AND ack_key = ? AND destination = ?");
  SqliteDb::Stmt mark(d,
                      "UPDATE notifications SET state = 'delivered', "
                      "updated_ms = ?, last_error = '' WHERE state = "
                      "'pending' AND ack_key = ? AND destination = ?");
  for (const DeliveryArrival& a : deliveries) {
    drop.Reset();
    drop.Bind(a.ack_key).Bind(a.destination);
    if (!drop.Run("journal: delivered").ok()) return "journal: delivered";
    std::int64_t n = d.Changes();
    if (n == 0) {  // not a passed-on one: the node's own stays listed
      mark.Reset();
      mark.Bind(now_ms).Bind(a.ack_key).Bind(a.destination);
      if (!mark.Run("journal: delivered").ok()) return "journal: delivered";
      n = d.Changes();
    }
    delivered.push_back(n);
  }
  return nullptr;
}

}  // namespace

// The group commit: every new row of the journal is added here.
Result<JournalBatchResult> Journal::Commit(const JournalBatch& batch,
                                           std::int64_t now_ms) {
  // Held until the transaction ends, because a transaction belongs to the connection and a
  // statement from another method would otherwise become part of it.
  MutexLock hold(&mu_);
  SqliteDb& d = *db_;
  if (Status s = d.Exec("BEGIN IMMEDIATE", "journal: begin"); !s.ok()) {
    return Noted(s);
  }
  JournalBatchResult out;
  const char* failed = AddRanges(d, batch.ranges, now_ms, out.admissions);
  if (failed == nullptr) {
    failed = AddNotifications(d, batch.notifications, now_ms, out.ids);
  }
  if (failed == nullptr) {
    failed = MarkDelivered(d, batch.deliveries, now_ms, out.delivered);
  }
  if (failed != nullptr) {
    // The error is taken before the rollback, since a further statement replaces the connection's
    // last error.
    Status st = d.Error(failed);
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return Noted(st);
  }
  // A COMMIT can fail and leave the transaction open, for example when the database is busy;
  // without the rollback the next BEGIN would be refused.
  if (Status s = d.Exec("COMMIT", "journal: commit"); !s.ok()) {
    (void)d.Exec("ROLLBACK", "journal: rollback");
    return Noted(s);
  }
  (void)Noted(Status::Ok());
  return out;
}

}  // namespace prefer
