// The journal against a file in a temporary folder: states and their order,
// one queued entry per key, retry pauses, the outbox's delivery by key and
// destination, pruning, and the start-up failures (a file that is not a
// journal, a folder that cannot be made or written).
#include "journal/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "journal/journal_writer.h"
#include "journal/state_dir.h"
#include "journal/state_lock.h"
#include "platform/mutex.h"
#include "testutil.h"

namespace prefer {
namespace {

using testing::TempDir;

// Derives the payload from the key, so Arrival("a") carries {"k":"a"}, and fixes the sender, which
// lets a test check both after a reopen. The other fields of the notification part keep their
// defaults.
RangeArrival Arrival(const std::string& key) {
  return RangeArrival{{.key = key, .payload = "{\"k\":\"" + key + "\"}"},
                      "127.0.0.1:9"};
}

// A notification to `destination` acknowledged with `key`.
NotificationArrival Outgoing(std::string payload, std::string destination,
                             std::string key, std::int64_t next_attempt_ms,
                             bool passed = false) {
  // Filled by position: after the destination come its host and port, here left empty and 0, then
  // the next attempt time and the passed flag. Tests using this helper match on the destination's
  // text alone. `announces` is not set here; a caller that wants it sets it on the batch
  // afterwards.
  return NotificationArrival{
      {.key = std::move(key), .payload = std::move(payload)},
      std::move(destination),
      "",
      0,
      next_attempt_ms,
      passed};
}

// The group commit of ranges alone; the admissions in their order.
Result<std::vector<Admission>> AddRanges(Journal& journal,
                                         std::vector<RangeArrival> arrivals,
                                         std::int64_t now_ms) {
  // All arrivals go into one batch and so into one Commit. The admissions come back in the order
  // of the arrivals, so element i answers arrival i, which the duplicate tests depend on.
  JournalBatch batch;
  batch.ranges = std::move(arrivals);
  Result<JournalBatchResult> r = journal.Commit(batch, now_ms);
  if (!r.ok()) return r.status();
  return r->admissions;
}

// The group commit of one notification; its id.
Result<std::int64_t> AddNotification(Journal& journal, std::string payload,
                                     std::string destination,
                                     std::string ack_key, std::int64_t now_ms,
                                     std::int64_t next_attempt_ms) {
  // The commit time and the next attempt time are separate values: `now_ms` becomes the creation
  // time, `next_attempt_ms` the moment from which the notification is due again.
  JournalBatch batch;
  batch.notifications.push_back(Outgoing(std::move(payload),
                                        std::move(destination),
                                        std::move(ack_key), next_attempt_ms));
  Result<JournalBatchResult> r = journal.Commit(batch, now_ms);
  if (!r.ok()) return r.status();
  // The batch holds exactly one notification, so a successful commit has an id at the front.
  return r->ids.front();
}

// The group commit of one acknowledgement; how many it delivered.
Result<std::int64_t> MarkDelivered(Journal& journal, std::string destination,
                                   std::string ack_key, std::int64_t now_ms) {
  // A count of 0 is a successful result, meaning that no pending notification matched the
  // destination and key. Only a commit that fails gives an error status.
  JournalBatch batch;
  batch.deliveries.push_back(
      DeliveryArrival{std::move(destination), std::move(ack_key)});
  Result<JournalBatchResult> r = journal.Commit(batch, now_ms);
  if (!r.ok()) return r.status();
  return r->delivered.front();
}

// Gives each test an open journal in a temporary folder of its own. Times are plain numbers passed
// in by the tests, so pauses, due times and pruning are checked by choosing values instead of by
// sleeping.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir_.path() / "state");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_ = std::move(*j);
  }
  void Reopen() {
    // The old journal is closed before the new one opens, so what a test reads next comes from the
    // file and not from the earlier object. References taken from *journal_ before this call are
    // no longer valid after it.
    journal_.reset();
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir_.path() / "state");
    ASSERT_TRUE(j.ok()) << j.status().message();
    journal_ = std::move(*j);
  }
  // Keeps the order in which RangesIn lists the entries, so callers can compare against an ordered
  // list.
  std::vector<std::string> KeysIn(RangeState s) {
    std::vector<std::string> keys;
    // The result is held in a local for the length of the loop. Dereferencing the temporary in the
    // loop header could leave the loop reading a vector that is already destroyed.
    const Result<std::vector<RangeEntry>> ranges = journal_->RangesIn(s);
    for (const RangeEntry& e : *ranges) keys.push_back(e.key);
    return keys;
  }

  // Declared before the journal because members are destroyed in reverse order: the journal closes
  // its files first, and the folder goes after it.
  TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(JournalTest, RangesComeBackInArrivalOrderAndSurviveReopening) {
  Result<std::vector<Admission>> added =
      AddRanges(*journal_, {Arrival("a"), Arrival("b"), Arrival("c")}, 1000);
  ASSERT_TRUE(added.ok()) << added.status().message();
  EXPECT_EQ(*added, std::vector<Admission>(3, Admission::kQueued));
  Reopen();
  // The list is read through the reopened journal, so it shows both that the commit reached the
  // file and that the order does not depend on anything held in memory.
  EXPECT_EQ(KeysIn(RangeState::kQueued),
            (std::vector<std::string>{"a", "b", "c"}));
  Result<RangeEntry> next = journal_->NextRange(1000);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->key, "a");
  EXPECT_EQ(next->payload, "{\"k\":\"a\"}");
  EXPECT_EQ(next->sender, "127.0.0.1:9");
  // The creation time is the `now_ms` given to the commit, 1000 here, and the reopening does not
  // change it.
  EXPECT_EQ(next->created_ms, 1000);
}

TEST_F(JournalTest, AKeyThatWaitsIsNotQueuedTwice) {
  // "a" waits from this commit on. In the next one, "a" meets the row of the earlier commit and
  // the second "b" meets the row added just before it in the same batch; only the first "b" is
  // new.
  ASSERT_TRUE(AddRanges(*journal_, {Arrival("a")}, 1).ok());
  // Within one commit and across commits.
  EXPECT_EQ(
      *AddRanges(*journal_, {Arrival("a"), Arrival("b"), Arrival("b")}, 2),
      (std::vector<Admission>{Admission::kAlreadyPending, Admission::kQueued,
                              Admission::kAlreadyPending}));
  // Waiting (queued, retrying): not again. Under way or finished (processing,
  // awaiting readiness, done): new work, run after it.
  struct Case {
    RangeState state;
    // What a second arrival with the same key is answered while the first one is in `state`.
    Admission again;
  };
  const Case cases[] = {
      {RangeState::kRetrying, Admission::kAlreadyPending},
      {RangeState::kProcessing, Admission::kQueued},
      {RangeState::kAnnounced, Admission::kQueued},
      {RangeState::kDone, Admission::kQueued},
  };
  for (const Case& c : cases) {
    // The state's name serves as the key, so each case works on rows of its own and cannot be
    // answered by a row that an earlier case left behind.
    const std::string key(RangeStateName(c.state));
    ASSERT_TRUE(AddRanges(*journal_, {Arrival(key)}, 3).ok());
    // The row just added is the last one, since AllRanges lists rows in the order they arrived.
    const std::int64_t seq = journal_->AllRanges()->back().seq;
    // Moves the row straight into the state under test without StartRange, because only the stored
    // state matters for the answer to the second arrival.
    ASSERT_TRUE(journal_->SetRangeState(seq, c.state, 4).ok());
    EXPECT_EQ(*AddRanges(*journal_, {Arrival(key)}, 5),
              std::vector<Admission>{c.again})
        << key;
  }
}

TEST_F(JournalTest, QueuedAndProcessingGoBeforeRetryingThatIsDue) {
  ASSERT_TRUE(AddRanges(*journal_, {Arrival("a"), Arrival("b")}, 1).ok());
  // With no range in a retry pause the answer is a not-found status, not a time of 0 that a caller
  // could take for "due now".
  EXPECT_TRUE(journal_->NextRetryAt().status().IsNotFound());
  const std::int64_t a = journal_->NextRange(1)->seq;
  // Starting "a" counts an attempt and marks it as processing. NextRange still offers it before
  // "b", which is how work interrupted by a restart is taken up again ahead of the queue.
  ASSERT_TRUE(journal_->StartRange(a, 2).ok());
  EXPECT_EQ(journal_->NextRange(2)->key, "a");  // cut short: first again
  EXPECT_EQ(journal_->NextRange(2)->attempts, 1);
  // The last two arguments are the error text and the time the pause ends. From here "a" is held
  // back until 100, so at time 3 the queued "b" is next although "a" arrived earlier.
  ASSERT_TRUE(
      journal_->SetRangeState(a, RangeState::kRetrying, 3, "store", 100).ok());
  EXPECT_EQ(journal_->NextRange(3)->key, "b");
  const std::int64_t b = journal_->NextRange(3)->seq;
  ASSERT_TRUE(journal_->SetRangeState(b, RangeState::kDone, 4).ok());
  // Nothing queued; the retrying range only once its pause is over.
  EXPECT_TRUE(journal_->NextRange(99).status().IsNotFound());
  EXPECT_EQ(*journal_->NextRetryAt(), 100);
  // The end of the pause is inclusive: at 99 nothing is offered, at 100 the range is.
  Result<RangeEntry> due = journal_->NextRange(100);
  ASSERT_TRUE(due.ok()) << due.status().message();
  EXPECT_EQ(due->key, "a");
  // NextRange only reports the entry and leaves it in the retrying state; moving it on is a
  // separate call.
  EXPECT_EQ(due->state, RangeState::kRetrying);
  EXPECT_EQ(due->last_error, "store");
}

TEST_F(JournalTest, CountsByState) {
  ASSERT_TRUE(AddRanges(*journal_,
                        {Arrival("a"), Arrival("b"), Arrival("c"),
                         Arrival("d"), Arrival("e")},
                        10)
                  .ok());
  // Of the five ranges, b becomes processing, c announced, d retrying and a done, while e stays
  // queued. Each unfinished state therefore holds exactly one entry, and a count taken from the
  // wrong state by including the done range would show.
  std::vector<RangeEntry> all = *journal_->AllRanges();
  ASSERT_TRUE(journal_->StartRange(all[1].seq, 11).ok());
  ASSERT_TRUE(
      journal_->SetRangeState(all[2].seq, RangeState::kAnnounced, 11).ok());
  ASSERT_TRUE(
      journal_->SetRangeState(all[3].seq, RangeState::kRetrying, 11).ok());
  ASSERT_TRUE(journal_->SetRangeState(all[0].seq, RangeState::kDone, 11).ok());
  ASSERT_TRUE(AddNotification(*journal_, "n", "127.0.0.1:1", "k", 20, 21).ok());
  const JournalCounts c = *journal_->Counts();
  EXPECT_EQ(c.queued, 1);
  EXPECT_EQ(c.processing, 1);
  EXPECT_EQ(c.announced, 1);
  EXPECT_EQ(c.retrying, 1);
  EXPECT_EQ(c.undelivered, 1);
  // This is the notification's creation time, 20, and not the time of its next attempt, 21.
  EXPECT_EQ(c.oldest_undelivered_ms, 20);
  // The state changes happened at 11, but the age is taken from the creation at 10.
  EXPECT_EQ(c.oldest_unfinished_ms, 10);
}

// A range's announcement and its notification are one commit: no restart
// finds the range announced without the notification that tells the next
// node (which would then wait for it for ever), nor the other way round.
TEST_F(JournalTest, ARangeIsAnnouncedInTheCommitOfItsNotification) {
  ASSERT_TRUE(AddRanges(*journal_, {Arrival("a"), Arrival("b")}, 10).ok());
  const std::vector<RangeEntry> all = *journal_->AllRanges();
  for (const RangeEntry& e : all) {
    // Both ranges are put under way first, so that the refused one can later be seen to be still
    // processing.
    ASSERT_TRUE(journal_->StartRange(e.seq, 11).ok());
  }
  auto announcing = [](const RangeEntry& e) {
    JournalBatch batch;
    batch.notifications.push_back(
        Outgoing("n" + e.key, "127.0.0.1:1", "k" + e.key, 30));
    // The range's row number is what ties the two together: Commit adds the notification and sets
    // the row named here to announced.
    batch.notifications.back().announces = e.seq;
    return batch;
  };
  ASSERT_TRUE(journal_->Commit(announcing(all[0]), 20).ok());
  EXPECT_EQ(KeysIn(RangeState::kAnnounced), std::vector<std::string>{"a"});
  EXPECT_EQ(journal_->Counts()->undelivered, 1);

  // The file refuses the second announcement half-way: its notification,
  // added first in the commit, goes with it.
  sqlite3* other = nullptr;
  // The trigger is added over a second connection. It is part of the database's schema, so it
  // stays in the file after that connection closes and also applies to the writes of the open
  // journal.
  ASSERT_EQ(sqlite3_open((dir_.path() / "state" / "journal.db").c_str(),
                         &other),
            SQLITE_OK);
  // The trigger fires only for an update that sets a range to announced, so the insert of the
  // notification is let through. RAISE(ABORT) makes the update fail with an error, and the commit
  // as a whole has to undo the insert.
  ASSERT_EQ(sqlite3_exec(other,
                         "CREATE TRIGGER refuse BEFORE UPDATE ON ranges WHEN "
                         "NEW.state = 'announced' BEGIN SELECT "
                         "RAISE(ABORT, 'refused'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_FALSE(journal_->Commit(announcing(all[1]), 40).ok());
  EXPECT_EQ(KeysIn(RangeState::kAnnounced), std::vector<std::string>{"a"});
  // "b" is still processing and the undelivered count stays at 1 instead of 2, so neither half of
  // the second commit was kept.
  EXPECT_EQ(KeysIn(RangeState::kProcessing), std::vector<std::string>{"b"});
  EXPECT_EQ(journal_->Counts()->undelivered, 1);
}

TEST_F(JournalTest, DropTakesOnlyUnfinishedRanges) {
  ASSERT_TRUE(AddRanges(*journal_, {Arrival("a"), Arrival("b")}, 1).ok());
  const std::int64_t b = (*journal_->AllRanges())[1].seq;
  ASSERT_TRUE(journal_->SetRangeState(b, RangeState::kDone, 2).ok());
  // The result is the number of ranges removed. The first call takes the queued "a", the repeat
  // finds nothing, and neither is an error.
  EXPECT_EQ(*journal_->DropRange("a"), 1);
  EXPECT_EQ(*journal_->DropRange("a"), 0);
  EXPECT_EQ(*journal_->DropRange("b"), 0);  // done: left for pruning
  EXPECT_EQ(journal_->AllRanges()->size(), 1u);
}

TEST_F(JournalTest, ANotificationIsDeliveredByItsKeyFromItsDestination) {
  const std::int64_t id =
      *AddNotification(*journal_, "p", "127.0.0.1:7001", "g-l-next", 5, 1005);
  // Recording a notification already counts its first send, so the attempts start at 1 and not at
  // 0.
  EXPECT_EQ(journal_->Notification(id)->attempts, 1);
  // The due time is inclusive: nothing is due at 1004, the notification is due at 1005.
  EXPECT_TRUE(journal_->DueNotifications(1004)->empty());
  ASSERT_EQ(journal_->DueNotifications(1005)->size(), 1u);
  struct Case {
    const char* destination;
    const char* key;
    std::int64_t delivered;
  };
  // The cases run in order on the same row. The first two must leave it pending, or the third
  // could not deliver it; the fourth then finds nothing pending any more.
  const Case cases[] = {
      {"127.0.0.1:7002", "g-l-next", 0},   // another peer
      {"127.0.0.1:7001", "g-l-other", 0},  // another key
      {"127.0.0.1:7001", "g-l-next", 1},
      {"127.0.0.1:7001", "g-l-next", 0},  // already delivered
  };
  for (const Case& c : cases) {
    EXPECT_EQ(*MarkDelivered(*journal_, c.destination, c.key, 9), c.delivered)
        << c.destination << " " << c.key;
  }
  EXPECT_EQ(journal_->Notification(id)->state, NotificationState::kDelivered);
  // Only the destination whose acknowledgement matched is listed. The answer from port 7002
  // matched nothing and leaves no trace here.
  EXPECT_EQ(*journal_->AcknowledgingDestinations(),
            std::vector<std::string>{"127.0.0.1:7001"});
  // Even with a time far past the next attempt, a delivered notification is not offered for
  // sending.
  EXPECT_TRUE(journal_->DueNotifications(999999)->empty());
}

TEST_F(JournalTest, SendsAreCountedAndAFailedNotificationStaysListed) {
  const std::int64_t id =
      *AddNotification(*journal_, "p", "127.0.0.1:1", "k", 1, 2);
  // One call records a further send: the attempts go from 1 to 2, the next attempt moves to 50 and
  // the error of this send is kept.
  ASSERT_TRUE(journal_->CountSend(id, 50, "send failed").ok());
  NotificationEntry n = *journal_->Notification(id);
  EXPECT_EQ(n.attempts, 2);
  EXPECT_EQ(n.next_attempt_ms, 50);
  EXPECT_EQ(n.last_error, "send failed");
  // Giving up replaces the last error with the reason. The row stays readable because it is one of
  // the node's own notifications, but it is neither due nor counted as undelivered.
  ASSERT_TRUE(journal_->FailNotification(id, "too old").ok());
  n = *journal_->Notification(id);
  EXPECT_EQ(n.state, NotificationState::kFailed);
  EXPECT_EQ(n.last_error, "too old");
  EXPECT_TRUE(journal_->DueNotifications(999)->empty());
  EXPECT_EQ(journal_->Counts()->undelivered, 0);
  // Dropping works on a failed entry and removes the row for good, so a second drop of the same id
  // reports not found.
  EXPECT_TRUE(journal_->DropNotification(id).ok());
  EXPECT_TRUE(journal_->DropNotification(id).IsNotFound());
}

TEST_F(JournalTest, PruneRemovesOnlyFinishedEntriesOlderThanTheLimit) {
  // Every entry here is created at 1, well before both limits, so only the state and the time of
  // finishing can explain which ones remain.
  ASSERT_TRUE(
      AddRanges(*journal_, {Arrival("old"), Arrival("new"), Arrival("open")}, 1)
          .ok());
  std::vector<RangeEntry> all = *journal_->AllRanges();
  ASSERT_TRUE(journal_->SetRangeState(all[0].seq, RangeState::kDone, 10).ok());
  ASSERT_TRUE(journal_->SetRangeState(all[1].seq, RangeState::kDone, 30).ok());
  // Both notifications go to the same destination and differ only in their keys, so the delivery
  // of "k1" also shows that "k2" is left alone.
  const std::int64_t delivered =
      *AddNotification(*journal_, "p", "d:1", "k1", 1, 2);
  const std::int64_t pending =
      *AddNotification(*journal_, "p", "d:1", "k2", 1, 2);
  ASSERT_TRUE(MarkDelivered(*journal_, "d:1", "k1", 10).ok());
  EXPECT_EQ(*journal_->Prune(20), 2);  // the range done and the delivery at 10
  EXPECT_EQ(journal_->AllRanges()->size(), 2u);
  // "new" was finished at 30 and so outlived the limit of 20; with 31 it falls below the limit.
  // "open" and the pending notification are not finished and stay whatever the limit is.
  EXPECT_EQ(*journal_->Prune(31), 1);  // "new", done at 30
  std::vector<RangeEntry> left = *journal_->AllRanges();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].key, "open");
  EXPECT_TRUE(journal_->Notification(delivered).status().IsNotFound());
  EXPECT_TRUE(journal_->Notification(pending).ok());
}

TEST_F(JournalTest, TheWriterCommitsEverySubmissionAndAnswersEach) {
  std::vector<Result<Admission>> answers;
  Mutex mu;
  {
    // The callbacks hold references to `mu` and `answers`, so both are declared outside the block
    // and outlive the writer. Leaving the block runs the writer's destructor, after which no
    // answer is outstanding.
    JournalWriter writer(*journal_, 8);
    for (int i = 0; i < 100; ++i) {
      // The index modulo 60 gives the keys r0 to r59 and then r0 to r39 a second time: 60 new
      // ranges and 40 repeats. No range is taken into work meanwhile, so each repeat finds its
      // first arrival still waiting.
      writer.SubmitRange(Arrival("r" + std::to_string(i % 60)),
                         [&](const Result<Admission>& a) {
                           // The answers are given on the writer's thread, so the shared vector is
                           // only touched under the lock.
                           MutexLock hold(&mu);
                           answers.push_back(a);
                         });
    }
  }  // the destructor commits what is left
  MutexLock hold(&mu);
  ASSERT_EQ(answers.size(), 100u);
  int queued = 0, pending = 0;
  for (const Result<Admission>& a : answers) {
    // An admission of "already pending" is a successful answer too, so all 100 results must be ok
    // before they are split into the two counters.
    ASSERT_TRUE(a.ok());
    (*a == Admission::kQueued ? queued : pending)++;
  }
  EXPECT_EQ(queued, 60);
  EXPECT_EQ(pending, 40);
  EXPECT_EQ(journal_->AllRanges()->size(), 60u);
}

// The node's own notification is recorded through the writer before its
// first send, and the caller waits for the commit; from the writer's own
// thread (a commit's answer) it commits at once instead of waiting for
// itself.
TEST_F(JournalTest, TheWriterRecordsANotificationAndWaitsForItsCommit) {
  JournalWriter writer(*journal_);
  // Called from the test's thread, this returns only after the commit, so the row can be read back
  // in the next step without further waiting.
  Result<std::int64_t> first =
      writer.AddNotification(Outgoing("own", "127.0.0.1:7001", "k1", 5));
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(journal_->Notification(*first)->ack_key, "k1");

  Mutex mu;
  CondVar answered;
  // Empty until the callback has run. It serves as the condition of the wait below, so a wake-up
  // without an answer, or an answer given before the wait begins, is handled correctly.
  std::optional<Result<std::int64_t>> from_writer;
  // The callback runs on the writer's thread. If the inner AddNotification waited for the next
  // group commit, it would wait for the very thread it is blocking, and this test would hang.
  writer.SubmitRange(Arrival("r"), [&](const Result<Admission>&) {
    Result<std::int64_t> id =
        writer.AddNotification(Outgoing("own", "127.0.0.1:7001", "k2", 5));
    // The lock is taken only after the notification is recorded, so `mu` is not held during the
    // commit.
    MutexLock hold(&mu);
    from_writer = id;
    answered.Signal();
  });
  MutexLock hold(&mu);
  while (!from_writer) answered.Wait(mu);
  ASSERT_TRUE(from_writer->ok()) << from_writer->status().message();
  // The first star opens the optional and the second the result, which leaves the id.
  EXPECT_EQ(journal_->Notification(**from_writer)->ack_key, "k2");
}

// The files as a kill in the middle of a commit leaves them: the last commit
// only partly written to the write-ahead log. The journal opens with every
// earlier commit and without the cut one.
TEST(JournalRecoveryTest, ALastCommitCutShortIsDroppedAndTheRestKept) {
  namespace fs = std::filesystem;
  TempDir dir;
  const fs::path live = dir.path() / "live";
  const fs::path copy = dir.path() / "copy";
  Result<std::unique_ptr<Journal>> j = Journal::Open(live);
  ASSERT_TRUE(j.ok()) << j.status().message();
  // Two separate commits, so that the write-ahead log holds the pages of "a" completely before
  // those of "b".
  ASSERT_TRUE(AddRanges(**j, {Arrival("a")}, 1).ok());
  ASSERT_TRUE(AddRanges(**j, {Arrival("b")}, 2).ok());
  // Copied while the connection is still open, as a crash finds them.
  fs::create_directories(copy);
  // The database file and its log are copied as a pair and before `j` is closed: when the last
  // connection closes, SQLite normally moves the log's content into the database and deletes the
  // log, which would leave nothing to cut.
  fs::copy_file(live / "journal.db", copy / "journal.db");
  const fs::path wal = copy / "journal.db-wal";
  fs::copy_file(live / "journal.db-wal", wal);
  const std::uintmax_t size = fs::file_size(wal);
  ASSERT_GT(size, 100u);
  // Cutting 100 bytes makes the last frame of the log incomplete. SQLite replays the log only up
  // to the last complete commit, so all of "b" is lost, including frames that are still whole,
  // while "a" is kept.
  fs::resize_file(wal, size - 100);

  Result<std::unique_ptr<Journal>> recovered = Journal::Open(copy);
  ASSERT_TRUE(recovered.ok()) << recovered.status().message();
  std::vector<RangeEntry> ranges = *(*recovered)->AllRanges();
  // Since no part of "b" was kept, its key counts as new below and is queued again instead of
  // being answered as already pending.
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].key, "a");
  // And it takes new work.
  EXPECT_EQ(*AddRanges(**recovered, {Arrival("b")}, 3),
            std::vector<Admission>{Admission::kQueued});
}

TEST_F(JournalTest, APeerThatNeverAnswersIsPostponedInOneStep) {
  for (const char* key : {"k1", "k2"}) {
    ASSERT_TRUE(AddNotification(*journal_, "p", "silent:1", key, 1, 10).ok());
  }
  ASSERT_TRUE(AddNotification(*journal_, "p", "answers:1", "k3", 1, 10).ok());
  // Moves both notifications for "silent:1", due at 10, to 500 and returns how many were moved.
  // The one for the other destination keeps its time and is the only one still due at 10.
  EXPECT_EQ(*journal_->Postpone("silent:1", 10, 500), 2);
  std::vector<NotificationEntry> due = *journal_->DueNotifications(10);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].destination, "answers:1");
  EXPECT_EQ(journal_->DueNotifications(500)->size(), 3u);
  // The second argument limits how many are returned; three are due at 500, two come back.
  EXPECT_EQ(journal_->DueNotifications(500, 2)->size(), 2u);
}

TEST_F(JournalTest, RangesAndNotificationsShareOneCommitThroughTheWriter) {
  Mutex mu;
  std::vector<std::int64_t> ids;
  int ranges = 0;
  {
    JournalWriter writer(*journal_);
    for (int i = 0; i < 10; ++i) {
      writer.SubmitRange(Arrival("r" + std::to_string(i)),
                    [&](const Result<Admission>& a) {
                      MutexLock hold(&mu);
                      // Adds 1 for an answer that is ok and 0 for any other, so a total of 10
                      // means that every range was accepted.
                      ranges += a.ok();
                    });
      writer.SubmitNotification(
          Outgoing("p", "d:1", "k" + std::to_string(i), 5),
          [&](const Result<std::int64_t>& id) {
            MutexLock hold(&mu);
            if (id.ok()) ids.push_back(*id);
          });
    }
  }
  // The writer's block has ended, so all twenty answers have been given before the totals are
  // checked.
  MutexLock hold(&mu);
  EXPECT_EQ(ranges, 10);
  ASSERT_EQ(ids.size(), 10u);
  // Ids must rise strictly in the order of the answers. Together with the check on the fourth
  // entry below, this shows that notifications keep the order in which they were submitted even
  // with ranges between them.
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
  std::vector<NotificationEntry> all = *journal_->AllNotifications();
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[3].ack_key, "k3");
  EXPECT_EQ(all[3].attempts, 1);
  EXPECT_EQ(all[3].next_attempt_ms, 5);
}

// --- the outbox kept small ---

TEST_F(JournalTest, APassedOnNotificationLeavesOnceDeliveredOrGivenUp) {
  JournalBatch batch;
  // One notification of the node's own and two that are passed on. The flag decides what happens
  // at the end: an own one stays listed with its final state, a passed-on one is removed.
  batch.notifications = {
      Outgoing("own", "d:1", "k1", 5, /*passed=*/false),
      Outgoing("passed", "d:1", "k2", 5, /*passed=*/true),
      Outgoing("passed", "d:1", "k3", 5, /*passed=*/true),
  };
  ASSERT_TRUE(journal_->Commit(batch, 1).ok());
  // Acknowledgements ride the same group commit.
  JournalBatch acks;
  // The third acknowledgement has the right key but comes from another destination, so it must not
  // deliver "k3". The counts 1, 1, 0 follow the order of this list.
  acks.deliveries = {DeliveryArrival{"d:1", "k1"}, DeliveryArrival{"d:1", "k2"},
                     DeliveryArrival{"other:1", "k3"}};
  Result<JournalBatchResult> r = journal_->Commit(acks, 2);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->delivered, (std::vector<std::int64_t>{1, 1, 0}));
  std::vector<NotificationEntry> all = *journal_->AllNotifications();
  ASSERT_EQ(all.size(), 2u);  // the delivered passed-on one is gone
  EXPECT_EQ(all[0].ack_key, "k1");
  EXPECT_EQ(all[0].state, NotificationState::kDelivered);
  EXPECT_EQ(all[1].ack_key, "k3");
  EXPECT_TRUE(all[1].passed);
  // Giving up a passed-on notification removes its row instead of marking it failed, so only the
  // delivered "k1" is left.
  ASSERT_TRUE(journal_->FailNotification(all[1].id, "too old").ok());
  EXPECT_EQ(journal_->AllNotifications()->size(), 1u);
}

TEST_F(JournalTest, BeyondTheCapTheOldestAreGivenUp) {
  JournalBatch batch;
  for (int i = 0; i < 6; ++i) {
    // Notification i is due at 5 + i, and only p1 is one of the node's own, because `passed` is
    // false for i = 1 alone.
    batch.notifications.push_back(Outgoing("p" + std::to_string(i), "d:1",
                                           "k" + std::to_string(i), 5 + i,
                                           /*passed=*/i != 1));
  }
  ASSERT_TRUE(journal_->Commit(batch, 1).ok());
  EXPECT_EQ(*journal_->NextDueMs(), 5);
  // With six pending and a cap of 2, the four oldest, p0 to p3, are given up and returned oldest
  // first. p4 and p5 stay pending.
  Result<std::vector<NotificationEntry>> gone =
      journal_->GiveUpBeyond(2, "over the cap");
  ASSERT_TRUE(gone.ok()) << gone.status().message();
  ASSERT_EQ(gone->size(), 4u);
  EXPECT_EQ(gone->front().payload, "p0");
  EXPECT_EQ(gone->back().payload, "p3");
  EXPECT_EQ(journal_->Counts()->undelivered, 2);
  // The node's own notification stays listed as failed; passed-on ones go.
  std::vector<NotificationEntry> all = *journal_->AllNotifications();
  // Three rows remain: p1, kept as failed, and the pending p4 and p5. The given-up p0, p2 and p3
  // were passed on and are gone.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].payload, "p1");
  EXPECT_EQ(all[0].state, NotificationState::kFailed);
  EXPECT_EQ(all[0].last_error, "over the cap");
  // The earliest pending one is now p4, due at 5 + 4 = 9; the failed p1 with its time of 6 is not
  // considered.
  EXPECT_EQ(*journal_->NextDueMs(), 9);
  // Two pending entries are exactly at the cap, so a second call gives up nothing.
  EXPECT_TRUE(journal_->GiveUpBeyond(2, "x")->empty());
  std::vector<DestinationBacklog> backlog = *journal_->Backlog();
  ASSERT_EQ(backlog.size(), 1u);
  // The backlog counts pending notifications per destination: 2 for "d:1", without the failed p1
  // that is still listed.
  EXPECT_EQ(backlog[0].count, 2);
}

// --- health ---

TEST_F(JournalTest, AFailedWriteIsNotedUntilAWriteSucceeds) {
  int hook_calls = 0;
  journal_->SetWriteFailureHook([&hook_calls] { ++hook_calls; });
  EXPECT_TRUE(journal_->Writable());
  // Another connection holds the write lock past the journal's patience.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir_.path() / "state" / "journal.db").c_str(),
                         &other),
            SQLITE_OK);
  // BEGIN IMMEDIATE takes the write lock at once, without writing anything. The journal's commit
  // below then waits until its patience runs out and fails.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_FALSE(AddRanges(*journal_, {Arrival("a")}, 1).ok());
  EXPECT_FALSE(journal_->Writable());
  EXPECT_EQ(journal_->WriteFailures(), 1);
  // One failed commit calls the hook once.
  EXPECT_EQ(hook_calls, 1);
  EXPECT_NE(journal_->LastWriteError().find("locked"), std::string::npos)
      << journal_->LastWriteError();
  // The lock has to be released before the probe, or the probe would fail as the commit did.
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // The probe is itself a write, so its success is enough to make the journal writable again; no
  // range or notification has to arrive first.
  ASSERT_TRUE(journal_->ProbeWrite().ok());
  EXPECT_TRUE(journal_->Writable());
  // The number of failures is a running total and is not reset when writing works again.
  EXPECT_EQ(journal_->WriteFailures(), 1);
}

// The journal's file deleted (alone or with its log files) or replaced
// while it is open: written again at its path from the open connection.
TEST_F(JournalTest, ADeletedOrReplacedFileIsWrittenAgainFromTheOpenJournal) {
  namespace fs = std::filesystem;
  const fs::path file = dir_.path() / "state" / "journal.db";
  struct Case {
    const char* name;
    std::function<void()> act;
    // What KeepFileInPlace is expected to report once `act` has been run.
    const char* found;
  };
  const Case cases[] = {
      {"deleted", [&] { fs::remove(file); }, "deleted"},
      {"deleted with its log files",
       [&] {
         // The write-ahead log and the shared-memory index go too, so nothing at these paths can
         // supply the earlier rows. They must come from the files the open connection still holds,
         // which stay alive after their names are removed.
         fs::remove(file);
         fs::remove(file.string() + "-wal");
         fs::remove(file.string() + "-shm");
       },
       "deleted"},
      {"replaced",
       [&] {
         fs::remove(file);
         // Creates a different file under the same path, so looking only at whether the path
         // exists would not notice the change.
         std::ofstream(file) << "someone else's file";
       },
       "replaced by another file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter goes up here, so for the first case the key is "k0" while `n` is already 1 in
    // the check at the end of the loop.
    const std::string key = "k" + std::to_string(n++);
    ASSERT_TRUE(AddRanges(*journal_, {Arrival(key)}, 1).ok());
    // An empty text means that the file was found in place and nothing had to be done.
    EXPECT_EQ(*journal_->KeepFileInPlace(), "");
    c.act();
    Result<std::string> kept = journal_->KeepFileInPlace();
    ASSERT_TRUE(kept.ok()) << kept.status().message();
    EXPECT_EQ(*kept, c.found);
    // A second call finds nothing to do, so the first one also made the journal regard the newly
    // written file as its own.
    EXPECT_EQ(*journal_->KeepFileInPlace(), "");
    // Later writes land in the new file, which holds the earlier ones too.
    ASSERT_TRUE(AddRanges(*journal_, {Arrival(key + "-after")}, 2).ok());
    // Opened by path, so it reads what is on disk now. Asking the journal that was open all along
    // would not show whether its rows reached the new file.
    Result<std::unique_ptr<Journal>> fresh =
        Journal::Open(dir_.path() / "state");
    ASSERT_TRUE(fresh.ok()) << fresh.status().message();
    // Each case adds two ranges and the same journal carries on through all of them, so the file
    // must hold 2, then 4, then 6.
    EXPECT_EQ((*fresh)->RangesIn(RangeState::kQueued)->size(),
              static_cast<std::size_t>(2 * n));
  }
  std::size_t aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path() / "state")) {
    // rfind with position 0 tests for the prefix only, and the comparison adds 0 or 1. Just the
    // "replaced" case had a foreign file to keep, so one file is expected under that name.
    aside += e.path().filename().string().rfind("journal.db.replaced-", 0) == 0;
  }
  EXPECT_EQ(aside, 1u);
}

// --- opening ---

// Pages of a journal overwritten: the open and the read-only check refuse
// it, naming the file and what to do.
TEST(JournalOpenTest, ADamagedJournalIsRefusedNamingTheFile) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "state" / "journal.db";
  {
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir.path() / "state");
    ASSERT_TRUE(j.ok());
    std::vector<RangeArrival> many;
    // 300 rows of 300 bytes of payload make about 90 kB, so the file reaches well past the 20 kB
    // or so where the damage below ends.
    for (int i = 0; i < 300; ++i) {
      many.push_back(
          RangeArrival{{.key = "key" + std::to_string(i),
                        .payload = std::string(300, 'p')},
                       "s"});
    }
    ASSERT_TRUE(AddRanges(**j, many, 1).ok());
    // Moves the pages from the write-ahead log into the database file, so that the bytes
    // overwritten below are the ones a reader gets.
    ASSERT_TRUE((*j)->Checkpoint().ok());
  }
  // The same check passes before the damage, so its later failure is due to the overwritten pages
  // alone.
  EXPECT_TRUE(CheckJournalFile(file).ok());
  {
    // Opened for reading and writing together because opening for output alone would empty the
    // file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    // Skips the first 8192 bytes, so the file's header stays intact and it is still recognised as
    // a database. The next 12288 bytes are overwritten, which makes this damage inside a database
    // and not a file of another kind.
    f.seekp(2 * 4096);
    const std::string junk(3 * 4096, '\x33');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  const Status checked = CheckJournalFile(file);
  Result<std::unique_ptr<Journal>> opened = Journal::Open(dir.path() / "state");
  ASSERT_FALSE(opened.ok());
  // The check on its own and the open must both give the file's path and the advice, so whichever
  // of them reports the damage tells the operator the same.
  for (const std::string& message :
       {checked.message(), opened.status().message()}) {
    EXPECT_NE(message.find("journal " + file.string() + " is damaged"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("Move it aside"), std::string::npos) << message;
  }
  // A missing file is reported as not found, apart from damage, and the check creates neither the
  // file nor its folder.
  EXPECT_TRUE(CheckJournalFile(dir.path() / "none" / "journal.db").IsNotFound());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

// A journal of an older node, without the columns added since, is opened
// and given them.
TEST(JournalOpenTest, AnOlderJournalGetsTheNewColumns) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "state");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "state" / "journal.db").c_str(), &db),
            SQLITE_OK);
  // The tables are made with plain SQL because Journal::Open would create them with today's
  // columns. These lack `passed` and `resume_after`, and each holds one row, so the upgrade has
  // existing data to fill in.
  ASSERT_EQ(sqlite3_exec(db,
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE notifications(id INTEGER PRIMARY KEY "
                         "AUTOINCREMENT, payload TEXT NOT NULL, destination "
                         "TEXT NOT NULL, ack_key TEXT NOT NULL, attempts "
                         "INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL, "
                         "created_ms INTEGER NOT NULL, updated_ms INTEGER NOT "
                         "NULL, next_attempt_ms INTEGER NOT NULL DEFAULT 0, "
                         "last_error TEXT NOT NULL DEFAULT '');"
                         "INSERT INTO notifications(payload, destination, "
                         "ack_key, state, created_ms, updated_ms) VALUES('p', "
                         "'d:1', 'k', 'pending', 1, 1);"
                         "CREATE TABLE ranges(seq INTEGER PRIMARY KEY "
                         "AUTOINCREMENT, key TEXT NOT NULL, payload TEXT NOT "
                         "NULL, sender TEXT NOT NULL, state TEXT NOT NULL, "
                         "created_ms INTEGER NOT NULL, updated_ms INTEGER NOT "
                         "NULL, attempts INTEGER NOT NULL DEFAULT 0, "
                         "last_error TEXT NOT NULL DEFAULT '', "
                         "next_attempt_ms INTEGER NOT NULL DEFAULT 0);"
                         "INSERT INTO ranges(key, payload, sender, state, "
                         "created_ms, updated_ms) VALUES('a-b-bidding', 'p', "
                         "'u:1', 'processing', 1, 1);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Result<std::unique_ptr<Journal>> j = Journal::Open(dir.path() / "state");
  ASSERT_TRUE(j.ok()) << j.status().message();
  std::vector<NotificationEntry> all = *(*j)->AllNotifications();
  ASSERT_EQ(all.size(), 1u);
  // A row from before the column existed reads as not passed on, so it is treated as the node's
  // own and stays listed after its delivery.
  EXPECT_FALSE(all[0].passed);
  EXPECT_EQ(*MarkDelivered(**j, "d:1", "k", 2), 1);
  // A range of the older node starts from its beginning, and takes a resume
  // point from now on.
  std::vector<RangeEntry> ranges = *(*j)->AllRanges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].resume_after, "");
  ASSERT_TRUE((*j)->SetRangeResume(ranges[0].seq, "00000000000000000000abcd", 3)
                  .ok());
  // Closes the journal inside the result before the same folder is opened again, so the resume
  // point is read back from the file.
  j->reset();
  j = Journal::Open(dir.path() / "state");
  ASSERT_TRUE(j.ok()) << j.status().message();
  ranges = *(*j)->AllRanges();
  ASSERT_EQ(ranges.size(), 1u);
  EXPECT_EQ(ranges[0].resume_after, "00000000000000000000abcd");
  // Neither the upgrade, the resume point nor the second open changes the state: the range is
  // still processing.
  EXPECT_EQ(ranges[0].state, RangeState::kProcessing);
}

// A journal written by the node before ranges and notifications kept their
// bounds, kind and destination as columns: its rows get them from their keys
// and destinations when it is opened, once, and keep everything else.
TEST(JournalOpenTest, AJournalOfThePreviousSchemaGetsBoundsAndAddresses) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "state");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "state" / "journal.db").c_str(), &db),
            SQLITE_OK);
  // The rows cover keys and destinations that can be taken apart and some that cannot, along with
  // attempts, states and a resume point that differ from the defaults, so a value lost in the
  // upgrade would be noticed.
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "PRAGMA journal_mode=WAL;"
          "CREATE TABLE ranges(seq INTEGER PRIMARY KEY AUTOINCREMENT, key "
          "TEXT NOT NULL, payload TEXT NOT NULL, sender TEXT NOT NULL, state "
          "TEXT NOT NULL CHECK(state IN "
          "('queued','processing','announced','done','retrying')), "
          "created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL, attempts "
          "INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', "
          "next_attempt_ms INTEGER NOT NULL DEFAULT 0, resume_after TEXT NOT "
          "NULL DEFAULT '');"
          "CREATE INDEX ranges_by_state ON ranges(state, seq);"
          "CREATE INDEX ranges_by_key ON ranges(key);"
          "CREATE TABLE notifications(id INTEGER PRIMARY KEY AUTOINCREMENT, "
          "payload TEXT NOT NULL, destination TEXT NOT NULL, ack_key TEXT NOT "
          "NULL, attempts INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL "
          "CHECK(state IN ('pending','delivered','failed')), created_ms "
          "INTEGER NOT NULL, updated_ms INTEGER NOT NULL, next_attempt_ms "
          "INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', "
          "passed INTEGER NOT NULL DEFAULT 0);"
          "CREATE INDEX notifications_by_state ON notifications(state, "
          "next_attempt_ms);"
          "CREATE INDEX notifications_by_key ON notifications(ack_key);"
          "CREATE TABLE health(id INTEGER PRIMARY KEY CHECK(id = 1), "
          "probed_ms INTEGER NOT NULL);"
          "INSERT INTO ranges(key, payload, sender, state, created_ms, "
          "updated_ms, attempts, resume_after) VALUES"
          "('aaaa-bbbb-bidding', 'p1', 'u:1', 'retrying', 1, 2, 3, 'cc'),"
          "('no-bounds', 'p2', 'u:1', 'queued', 1, 1, 0, ''),"
          "('plain', 'p3', 'u:1', 'queued', 1, 1, 0, '');"
          "INSERT INTO notifications(payload, destination, ack_key, attempts, "
          "state, created_ms, updated_ms, passed) VALUES"
          "('n1', '127.0.0.1:7001', 'aaaa-bbbb-next', 2, 'pending', 1, 1, 0),"
          "('n2', '[::1]:7002', 'cc-dd-other', 1, 'pending', 1, 1, 1),"
          "('n3', 'somewhere', 'k', 1, 'failed', 1, 1, 0);",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  // The journal of the first pass is closed at the end of the loop body, so the second pass opens
  // a file that is already upgraded and must read the same values.
  for (int open = 0; open < 2; ++open) {  // the second open changes nothing
    SCOPED_TRACE(open);
    Result<std::unique_ptr<Journal>> j = Journal::Open(dir.path() / "state");
    ASSERT_TRUE(j.ok()) << j.status().message();
    const std::vector<RangeEntry> ranges = *(*j)->AllRanges();
    ASSERT_EQ(ranges.size(), 3u);
    struct RangeCase {
      const char* key;
      const char* gtid;
      const char* lteid;
      const char* stype;
    };
    // Only a key with all three parts is split: "aaaa-bbbb-bidding" gives two bounds and a kind.
    // "no-bounds" has one hyphen and "plain" has none, so their columns stay empty and the rows
    // are kept.
    const RangeCase range_cases[] = {
        {"aaaa-bbbb-bidding", "aaaa", "bbbb", "bidding"},
        {"no-bounds", "", "", ""},
        {"plain", "", "", ""},
    };
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].key, range_cases[i].key);
      EXPECT_EQ(ranges[i].gtid, range_cases[i].gtid) << ranges[i].key;
      EXPECT_EQ(ranges[i].lteid, range_cases[i].lteid) << ranges[i].key;
      EXPECT_EQ(ranges[i].stype, range_cases[i].stype) << ranges[i].key;
    }
    EXPECT_EQ(ranges[0].state, RangeState::kRetrying);
    EXPECT_EQ(ranges[0].attempts, 3);
    EXPECT_EQ(ranges[0].resume_after, "cc");
    EXPECT_EQ(ranges[0].payload, "p1");

    const std::vector<NotificationEntry> notes = *(*j)->AllNotifications();
    ASSERT_EQ(notes.size(), 3u);
    struct NoteCase {
      const char* destination;
      const char* host;
      std::int64_t port;
      const char* gtid;
      const char* lteid;
      const char* stype;
    };
    // The port is split off the destination and an IPv6 address loses its brackets: "[::1]:7002"
    // becomes "::1" and 7002. "somewhere" has no port, so its host stays empty and its port 0,
    // while the destination text itself is unchanged.
    const NoteCase note_cases[] = {
        {"127.0.0.1:7001", "127.0.0.1", 7001, "aaaa", "bbbb", "next"},
        {"[::1]:7002", "::1", 7002, "cc", "dd", "other"},
        {"somewhere", "", 0, "", "", ""},
    };
    for (std::size_t i = 0; i < notes.size(); ++i) {
      EXPECT_EQ(notes[i].destination, note_cases[i].destination);
      EXPECT_EQ(notes[i].host, note_cases[i].host) << notes[i].destination;
      EXPECT_EQ(notes[i].port, note_cases[i].port) << notes[i].destination;
      EXPECT_EQ(notes[i].gtid, note_cases[i].gtid) << notes[i].ack_key;
      EXPECT_EQ(notes[i].lteid, note_cases[i].lteid) << notes[i].ack_key;
      EXPECT_EQ(notes[i].stype, note_cases[i].stype) << notes[i].ack_key;
    }
    EXPECT_EQ(notes[0].attempts, 2);
    EXPECT_TRUE(notes[1].passed);
    EXPECT_EQ(notes[2].state, NotificationState::kFailed);
  }
}

// What the group commit records of a notification: its bounds, kind, key,
// payload and the destination's parts, as they were built, with no parsing.
TEST_F(JournalTest, ANotificationIsRecordedWholeWithItsDestination) {
  // The payload deliberately contains none of the identifiers, so the bounds and kind found in the
  // journal can only come from the notification's fields and not from reading the payload.
  Notification range = Notification::Received(
      "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb", "bidding",
      "{\"as\":\"received\"}");
  // Own is given no key and no payload; it builds both from the bounds and the kind, and the
  // checks below compare the exact result.
  const Notification own = Notification::Own(
      "aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb", "next");
  JournalBatch batch;
  batch.ranges.push_back(RangeArrival{range, "127.0.0.1:9"});
  batch.notifications.push_back(
      NotificationArrival{own, "[::1]:7001", "::1", 7001, 5, false});
  ASSERT_TRUE(journal_->Commit(batch, 1).ok());

  // Copied out within the statement, because the result that front() refers into is a temporary
  // and is gone at its end.
  const RangeEntry r = journal_->AllRanges()->front();
  EXPECT_EQ(r.key, "aaaaaaaaaaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbbbbbbbbbb-bidding");
  EXPECT_EQ(r.gtid, range.gtid);
  EXPECT_EQ(r.lteid, range.lteid);
  EXPECT_EQ(r.stype, "bidding");
  // A received payload is stored as it came and is not rebuilt from the fields, unlike that of the
  // node's own notification below.
  EXPECT_EQ(r.payload, "{\"as\":\"received\"}");
  EXPECT_EQ(r.sender, "127.0.0.1:9");

  const NotificationEntry n = journal_->AllNotifications()->front();
  EXPECT_EQ(n.ack_key, own.key);
  // The full text is compared, so the order of the members, here alphabetical, and the absence of
  // spaces are part of what is checked.
  EXPECT_EQ(n.payload,
            "{\"gtid\":\"aaaaaaaaaaaaaaaaaaaaaaaa\",\"key\":"
            "\"aaaaaaaaaaaaaaaaaaaaaaaa-bbbbbbbbbbbbbbbbbbbbbbbb-next\","
            "\"lteid\":\"bbbbbbbbbbbbbbbbbbbbbbbb\",\"stype\":\"next\"}");
  EXPECT_EQ(n.gtid, own.gtid);
  EXPECT_EQ(n.lteid, own.lteid);
  EXPECT_EQ(n.stype, "next");
  EXPECT_EQ(n.destination, "[::1]:7001");
  EXPECT_EQ(n.host, "::1");
  EXPECT_EQ(n.port, 7001);
}

// One node per state folder: a second holder is refused, naming the folder
// and the holder; the probe tells who holds it and creates nothing.
TEST(StateDirLockTest, OneHolderPerFolderAndAProbeThatTouchesNothing) {
  TempDir dir;
  const std::filesystem::path state = dir.path() / "state";
  // Probing a folder that does not exist succeeds with "not held"; it is not an error.
  Result<StateDirHolder> before = ProbeStateDirLock(state);
  ASSERT_TRUE(before.ok());
  EXPECT_FALSE(before->held);
  EXPECT_FALSE(std::filesystem::exists(state));
  {
    Result<std::unique_ptr<StateDirLock>> first = StateDirLock::Acquire(state);
    ASSERT_TRUE(first.ok()) << first.status().message();
    // The second holder is refused even inside the same process, which is why the pid in the
    // message is the test's own.
    Result<std::unique_ptr<StateDirLock>> second = StateDirLock::Acquire(state);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.status().message(),
              "state folder " + state.string() +
                  " is in use by another node (pid " +
                  std::to_string(::getpid()) +
                  "): one node per state folder; give this node its own "
                  "stateDir");
    Result<StateDirHolder> held = ProbeStateDirLock(state);
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(held->held);
    EXPECT_EQ(held->pid, ::getpid());
    // The lock file removed: taken again on a new one.
    std::filesystem::remove(state / StateDirLock::kFileName);
    // The first holder still has its lock, but on a file that no longer has a name, so anyone
    // looking at the path sees a free folder. Refresh creates the file again and locks it, after
    // which others are refused as before.
    EXPECT_FALSE(ProbeStateDirLock(state)->held);
    ASSERT_TRUE((*first)->Refresh().ok());
    EXPECT_TRUE(ProbeStateDirLock(state)->held);
    EXPECT_FALSE(StateDirLock::Acquire(state).ok());
  }
  // Leaving the block destroys the holder, which releases the lock, so the folder can be taken
  // again.
  EXPECT_FALSE(ProbeStateDirLock(state)->held);
  EXPECT_TRUE(StateDirLock::Acquire(state).ok());
}

TEST(JournalOpenTest, AFileThatIsNotAJournalEndsTheOpenNamingIt) {
  TempDir dir;
  // The file does not begin with the header of an SQLite database, so the open must fail with an
  // error and not set up a new journal over someone's file.
  dir.Write("state/journal.db",
            std::string("this is not a database, just some text\n") +
                std::string(4096, 'x'));
  Result<std::unique_ptr<Journal>> j = Journal::Open(dir.path() / "state");
  ASSERT_FALSE(j.ok());
  const std::string file = (dir.path() / "state/journal.db").string();
  EXPECT_NE(j.status().message().find(file), std::string::npos)
      << j.status().message();
  EXPECT_NE(j.status().message().find("not a database"), std::string::npos)
      << j.status().message();
}

TEST(JournalOpenTest, AFolderThatCannotBeMadeOrWrittenEndsTheOpenNamingIt) {
  TempDir dir;
  dir.Write("plain-file", "x");
  struct Case {
    std::filesystem::path folder;
    const char* says;
  };
  // A vector and not an array, because the third case is added only when permissions apply. The
  // first folder cannot be made since its parent is a plain file; the second path exists but is
  // that file.
  std::vector<Case> cases = {
      {dir.path() / "plain-file" / "state", "cannot be created"},
      {dir.path() / "plain-file", "is not a folder"},
  };
  // Permissions stop everyone but the superuser.
  if (::geteuid() != 0) {
    std::filesystem::create_directories(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0500);
    // Mode 0500 allows the folder to be listed and entered but nothing to be created in it, so the
    // folder is found and the failure comes at writing.
    cases.push_back({dir.path() / "locked", "cannot be written"});
  }
  for (const Case& c : cases) {
    Result<std::unique_ptr<Journal>> j = Journal::Open(c.folder);
    ASSERT_FALSE(j.ok()) << c.folder;
    EXPECT_NE(j.status().message().find(c.folder.string()), std::string::npos)
        << j.status().message();
    EXPECT_NE(j.status().message().find(c.says), std::string::npos)
        << j.status().message();
  }
}

TEST(JournalOpenTest, AMissingFolderIsCreated) {
  TempDir dir;
  // Neither "a" nor "b" exists, so missing parents have to be created along with the folder
  // itself.
  Result<std::unique_ptr<Journal>> j = Journal::Open(dir.path() / "a" / "b");
  ASSERT_TRUE(j.ok()) << j.status().message();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "a" / "b" / "journal.db"));
}

TEST(StateDirTest, TheKeyWinsElseAFolderBesideTheLogFile) {
  struct Case {
    std::string configured;
    std::filesystem::path log;
    std::filesystem::path want;
  };
  // Without a configured folder the log file's extension is replaced by ".state", or ".state" is
  // appended when there is none, as with "logs/x". A configured folder is used as written, and the
  // log's path then plays no part.
  const Case cases[] = {
      {"", "/var/log/prefer/node.log", "/var/log/prefer/node.state"},
      {"", "/tmp/prefer-node.log", "/tmp/prefer-node.state"},
      {"", "logs/x", "logs/x.state"},
      {"/srv/state", "/var/log/prefer/node.log", "/srv/state"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateDirFor(c.configured, c.log), c.want) << c.log;
  }
}

}  // namespace
}  // namespace prefer
