// The journal: the node's durable record of accepted work, one SQLite file
// ("journal.db") in the state folder. It holds every accepted "bidding" range
// (arrival order, state, attempts, last error) and every notification for the
// next node until its acknowledgement arrives (the outbox). WAL mode with
// synchronous=FULL: a committed write survives a crash of the process and of
// the machine. A Journal owns its one connection; every call takes its lock,
// so any thread may call any method. Times are milliseconds since the epoch.
// Its code lives in rooms of its own: the file (journal_file.cc: open,
// migrate, check, keep in place, checkpoints, pruning), the ranges table
// (ranges_table.cc), the notifications table (notifications_table.cc) and
// the group commit with its writer thread (journal_writer.h), over a private
// SQLite wrapper (sqlite_db.h); the upkeep thread is journal_upkeep.h.
#ifndef PREFER_JOURNAL_JOURNAL_H_
#define PREFER_JOURNAL_JOURNAL_H_

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/notification.h"
#include "common/status.h"
#include "platform/mutex.h"

namespace prefer {

namespace journal_internal {
class SqliteDb;  // the connection (journal/sqlite_db.h, private)
}  // namespace journal_internal

enum class RangeState { kQueued, kProcessing, kAnnounced, kDone, kRetrying };
enum class NotificationState { kPending, kDelivered, kFailed };

std::string_view RangeStateName(RangeState s);
std::string_view NotificationStateName(NotificationState s);

struct RangeEntry {
  std::int64_t seq = 0;  // arrival order
  std::string key;       // gtid-lteid-bidding, as acknowledged
  std::string payload;   // the frame's payload as received
  // The range's bounds and kind, as the frame carried them ("" in a row of
  // an older journal whose key was not gtid-lteid-stype).
  std::string gtid, lteid, stype;
  std::string sender;    // host:port it came from
  RangeState state = RangeState::kQueued;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
  std::int64_t attempts = 0;  // processing runs started
  std::string last_error;
  std::int64_t next_attempt_ms = 0;  // retrying: not before this time
  // A range resolved a chunk at a time: the `_id` text of the last record of
  // the last chunk after which nothing is left undone; a run after a restart
  // continues after it. "" when the range starts from its beginning.
  std::string resume_after;
};

struct NotificationEntry {
  std::int64_t id = 0;
  std::string payload;
  std::string destination;  // host:port
  std::string ack_key;      // the key the acknowledgement carries
  std::string gtid, lteid, stype;  // the notification's bounds and kind
  std::string host;                // the destination's numeric address
  std::int64_t port = 0;           // and port
  std::int64_t attempts = 0;
  NotificationState state = NotificationState::kPending;
  std::int64_t created_ms = 0;
  std::int64_t next_attempt_ms = 0;
  std::string last_error;
  bool passed = false;  // passed on for another node, not this node's own
};

// An arriving "bidding" range: its notification, whole, and where it came
// from (host:port).
struct RangeArrival {
  Notification notification;
  std::string sender;
};

// A notification to send to `destination` (host:port, as the destination's
// address prints itself; `host` and `port` are its parts).
struct NotificationArrival {
  Notification notification;
  std::string destination;
  std::string host;
  std::int64_t port = 0;
  std::int64_t next_attempt_ms = 0;
  bool passed = false;  // a notification of another kind passed on
  // The range (RangeEntry::seq) this notification announces, 0 for none: in
  // the same commit the range becomes announced, so that no restart finds
  // the range announced without the notification that tells the next node.
  std::int64_t announces = 0;
};

// What became of an arriving range.
enum class Admission {
  kQueued,          // new: queued behind the ranges before it
  kAlreadyPending,  // the same key waits in the journal (queued, retrying)
};

// An act-0 acknowledgement from `destination` carrying `ack_key`.
struct DeliveryArrival {
  std::string destination, ack_key;
};

// What one group commit holds, in this order.
struct JournalBatch {
  std::vector<RangeArrival> ranges;
  std::vector<NotificationArrival> notifications;
  std::vector<DeliveryArrival> deliveries;
};

struct JournalBatchResult {
  std::vector<Admission> admissions;       // one per range
  std::vector<std::int64_t> ids;           // one per notification
  std::vector<std::int64_t> delivered;     // notifications marked, per delivery
};

// Pending notifications to one destination.
struct DestinationBacklog {
  std::string destination;
  std::int64_t count = 0;
  std::int64_t oldest_created_ms = 0;
};

struct JournalCounts {
  std::int64_t queued = 0, processing = 0, announced = 0, retrying = 0;
  std::int64_t undelivered = 0;            // pending notifications
  std::int64_t oldest_undelivered_ms = 0;  // created; 0 when none
  std::int64_t oldest_unfinished_ms = 0;   // range created; 0 when none
};

// Creates `dir` (with its parents) when missing and checks that a file can be
// written in it. The failure names the folder and the reason.
Status PrepareStateDir(const std::filesystem::path& dir);

// A read-only integrity check of a journal file (SQLite's quick check), run
// on a copy of the file and its write-ahead log in a temporary folder:
// nothing beside the journal is opened for writing, created or locked. Ok
// when the file is a sound journal; otherwise an error that names the file
// and what is wrong, with what to do. A missing file is not found.
// REQUIRES: no node holds the file's state folder (ProbeStateDirLock), or
// the copy may catch the file between two of its writes.
Status CheckJournalFile(const std::filesystem::path& file);

class Journal {
 public:
  // The file inside the state folder.
  static constexpr const char* kFileName = "journal.db";

  // Creates `dir` when missing, checks it can be written, opens (or creates)
  // its journal file and its tables. A failure names the path and the reason
  // (a folder that cannot be created or written, a file that is not a
  // journal, a damaged journal: the integrity check runs at every open).
  static Result<std::unique_ptr<Journal>> Open(
      const std::filesystem::path& dir);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  const std::filesystem::path& file() const { return file_; }

  // --- the group commit ---
  // Ranges, notifications and acknowledgements from the next node, all in
  // one commit, in this order. A range key already waiting in the journal
  // (queued, or retrying) is not added again; a range being processed or
  // awaiting readiness is queued again, as a node without a journal would
  // run it again. A notification is recorded pending, with its first send
  // counted as the attempt in progress, and the range it announces (if any)
  // becomes announced with it. An acknowledgement marks the pending
  // notifications to its destination awaiting its key delivered (a
  // passed-on notification needs no history: it leaves the journal at once).
  // Every new row comes through here; the node calls it only from its
  // JournalWriter (journal/journal_writer.h).
  Result<JournalBatchResult> Commit(const JournalBatch& batch,
                                    std::int64_t now_ms) EXCLUDES(mu_);

  // --- ranges ---
  // The next range to process: the oldest queued or processing one; when
  // there is none, the oldest retrying one whose pause is over. Not found
  // when no range is due.
  Result<RangeEntry> NextRange(std::int64_t now_ms) EXCLUDES(mu_);
  // When the earliest retrying range is due; not found when none retries.
  Result<std::int64_t> NextRetryAt() EXCLUDES(mu_);
  // Ranges in this state, in arrival order.
  Result<std::vector<RangeEntry>> RangesIn(RangeState state) EXCLUDES(mu_);
  // Every range, in arrival order.
  Result<std::vector<RangeEntry>> AllRanges() EXCLUDES(mu_);
  // A processing run starts: state processing, attempts + 1.
  Status StartRange(std::int64_t seq, std::int64_t now_ms) EXCLUDES(mu_);
  // Sets the state (and the error and next attempt time, for retrying).
  Status SetRangeState(std::int64_t seq, RangeState state, std::int64_t now_ms,
                       std::string_view error = {},
                       std::int64_t next_attempt_ms = 0) EXCLUDES(mu_);
  // Records the range's resume point (RangeEntry::resume_after).
  Status SetRangeResume(std::int64_t seq, std::string_view after,
                        std::int64_t now_ms) EXCLUDES(mu_);
  // Removes every range with this key that is not done; how many went.
  Result<std::int64_t> DropRange(std::string_view key) EXCLUDES(mu_);

  // --- notifications ---
  // The notification with this id; not found when there is none.
  Result<NotificationEntry> Notification(std::int64_t id) EXCLUDES(mu_);
  // Pending notifications whose next attempt is due, oldest first, at most
  // `limit`.
  Result<std::vector<NotificationEntry>> DueNotifications(
      std::int64_t now_ms, std::int64_t limit = 1000) EXCLUDES(mu_);
  // Moves the next attempt of every due pending notification to
  // `destination` to `until`, in one statement; how many moved.
  Result<std::int64_t> Postpone(std::string_view destination,
                                std::int64_t now_ms, std::int64_t until_ms)
      EXCLUDES(mu_);
  Result<std::vector<NotificationEntry>> AllNotifications() EXCLUDES(mu_);
  // One more send: attempts + 1, the next one not before `next_attempt_ms`.
  Status CountSend(std::int64_t id, std::int64_t next_attempt_ms,
                   std::string_view error = {}) EXCLUDES(mu_);
  // CountSend for each of `sends`, in one commit.
  struct SendCount {
    std::int64_t id = 0;
    std::int64_t next_attempt_ms = 0;
    std::string error;
  };
  Status CountSends(const std::vector<SendCount>& sends) EXCLUDES(mu_);
  // Gives a pending notification up: state failed with `error` (a passed-on
  // one leaves the journal, its log line being its record).
  Status FailNotification(std::int64_t id, std::string_view error)
      EXCLUDES(mu_);
  // Removes the notification; not found when there was none with that id.
  Status DropNotification(std::int64_t id) EXCLUDES(mu_);
  // Gives up the oldest pending notifications beyond the newest `keep`, as
  // FailNotification with `error`; the ones given up, oldest first.
  Result<std::vector<NotificationEntry>> GiveUpBeyond(std::int64_t keep,
                                                      std::string_view error)
      EXCLUDES(mu_);
  // The earliest next attempt of a pending notification; not found when
  // none is pending.
  Result<std::int64_t> NextDueMs() EXCLUDES(mu_);
  // Pending notifications by destination.
  Result<std::vector<DestinationBacklog>> Backlog() EXCLUDES(mu_);
  // Destinations that have acknowledged at least one notification.
  Result<std::vector<std::string>> AcknowledgingDestinations() EXCLUDES(mu_);

  // Removes done ranges and delivered or failed notifications last changed
  // before `before_ms`; how many rows went.
  Result<std::int64_t> Prune(std::int64_t before_ms) EXCLUDES(mu_);
  Result<JournalCounts> Counts() EXCLUDES(mu_);

  // --- health and upkeep ---
  // False from a failed write until a write succeeds again.
  bool Writable() const { return write_ok_.load(); }
  // The error of the last failed write ("" when none failed yet).
  std::string LastWriteError() const EXCLUDES(mu_);
  // Writes that failed since the open.
  std::int64_t WriteFailures() const { return write_failures_.load(); }
  // Called on every failed write (any thread, the journal's lock held: it
  // must not call the journal). Set once, before the journal is shared.
  void SetWriteFailureHook(std::function<void()> hook) {
    on_write_failure_ = std::move(hook);
  }
  // One small commit, to learn whether writes work again.
  Status ProbeWrite() EXCLUDES(mu_);
  // Moves what the write-ahead log holds into the file and truncates the
  // log; returns freed pages to the file system where the file allows.
  Status Checkpoint() EXCLUDES(mu_);
  // Whether the path still names the file the journal has open. When the
  // file was deleted or replaced, the open content is copied (SQLite's
  // backup) into a new file at the path, which is used from then on (a
  // replacing file is kept aside as "<file>.replaced-<ms>"). Returns what
  // was found ("" when the file is in place) or the error of a copy that
  // failed (to be tried again).
  Result<std::string> KeepFileInPlace() EXCLUDES(mu_);

 private:
  Journal(std::filesystem::path file,
          std::unique_ptr<journal_internal::SqliteDb> db);
  // Notes the outcome of a write for Writable() and the failure hook.
  Status Noted(Status s) REQUIRES(mu_);
  void RememberIdentity() REQUIRES(mu_);

  const std::filesystem::path file_;
  mutable Mutex mu_;  // guards the connection and its statements
  std::unique_ptr<journal_internal::SqliteDb> db_ PT_GUARDED_BY(mu_);
  std::atomic<bool> write_ok_{true};
  std::atomic<std::int64_t> write_failures_{0};
  std::string last_write_error_ GUARDED_BY(mu_);
  std::function<void()> on_write_failure_;
  std::uint64_t dev_ GUARDED_BY(mu_) = 0;  // the open file's identity
  std::uint64_t ino_ GUARDED_BY(mu_) = 0;
};

// Milliseconds since the epoch, now.
std::int64_t JournalNowMs();

}  // namespace prefer

#endif  // PREFER_JOURNAL_JOURNAL_H_
