#include "service/preferred.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "common/status.h"
#include "mongodb/mongodb_sim.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "service/batch_progress.h"
#include "service/collections.h"
#include "service/group_io.h"
#include "service/leaf_tasks.h"
#include "service/preference_steps.h"
#include "service/scoring.h"

namespace prefer {
namespace {

// What the member tasks of one call come to: the candidates offered, and
// whether every member could be read from "bidding" (`reads`: a member that
// could not is missing from the outcome) and its score stored (`scores`).
struct ScoredMembers {
  GroupOutcome outcome;
  Status reads;
  Status scores;
};

// The member tasks' shared tally.
class MemberTally {
 public:
  explicit MemberTally(GroupOutcome outcome)
      : scored_{std::move(outcome), Status::Ok(), Status::Ok()} {}
  void ReadFailed(const std::string& mid, const std::string& error) {
    MutexLock lock(&mu_);
    scored_.reads.Update(Status::Error("member " + mid + ": " + error));
  }
  void Offer(const Document& m, const std::string& mid, std::int64_t score,
             bool stored) {
    MutexLock lock(&mu_);
    if (!stored) {
      scored_.scores.Update(
          Status::Error("score of member " + mid + " not stored"));
    }
    scored_.outcome.Offer(m, mid, score);
  }
  ScoredMembers Take() {
    MutexLock lock(&mu_);
    return std::move(scored_);
  }

 private:
  Mutex mu_;
  ScoredMembers scored_ GUARDED_BY(mu_);
};

// Completes and scores every member of `gathered` but the record itself, the
// way `io` reads and writes (on member tasks, or one after another), stores
// or queues each score, and offers each member to the tally. Failed when the
// members could not be read at all; a member that could not be read alone is
// reported by the tally.
Status ScoreMembers(const BatchContext& ctx, const GroupRef& ref,
                    std::vector<Document> gathered, GroupIo& io,
                    MemberTally& tally) {
  std::vector<Document> members = OtherMembers(ref, std::move(gathered));
  Status read = io.Prefetch(members);
  if (!read.ok()) {
    return Status::Error("members of " + ref.id + ": " + read.message());
  }
  auto score_member = [&ctx, &io, &tally](std::size_t i, Document m,
                                          const std::string& mid) {
    Result<Document> found = io.Complete(i, std::move(m));
    if (found.status().IsNotFound()) {
      Log({"bidding中没有找到", Value(mid)});
      return;
    }
    if (!found.ok()) {
      tally.ReadFailed(mid, found.status().message());
      return;
    }
    const std::int64_t score = ScoreInMemory(ctx, *found);
    const bool stored = io.StoreScore(found->Get("_id"), score);
    tally.Offer(*found, mid, score, stored);
  };
  const std::size_t tasks = io.MemberTasks();
  if (tasks == 0) {
    for (std::size_t i = 0; i < members.size(); ++i) {
      const std::string mid = BsonIdToSId(members[i].Get("_id"));
      score_member(i, std::move(members[i]), mid);
    }
    return Status::Ok();
  }
  LeafTasks pool(ctx, tasks);
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string mid = BsonIdToSId(members[i].Get("_id"));
    pool.Spawn(mid, [&score_member, i, m = std::move(members[i]),
                     mid]() mutable { score_member(i, std::move(m), mid); });
  }
  return Status::Ok();
}

// What the call writes: the previous preferred record looked up among the
// candidates, then the plan. A failed lookup is logged and ends the call
// before any write.
Result<PreferencePlan> Decide(const BatchContext& ctx,
                              const GroupOutcome& outcome) {
  Result<PreviousPreferred> previous = FindPreviousPreferred(ctx, outcome.ids);
  if (!previous.ok()) {
    Log({"查询上次优选id失败", Value(outcome.ids)});
    return Status::Error("previous preferred lookup: " +
                         previous.status().message());
  }
  return PlanPreference(outcome, *previous);
}

// The log record and the mark when the preferred record changes; nothing
// otherwise. The log record goes first, under the identifier derived from the
// change: when anything fails between the two, the change is not marked, so
// the record is processed again, finds the same change to make and its log
// record already there (writing it again is a no-op), and marks it. A change
// thus never ends without its log record, nor with two. A failure ends the
// writes: demoting the old preferred record without a new one marked would
// leave the group without one.
Status LogAndMark(const BatchContext& ctx, const PreferencePlan& plan) {
  if (!plan.change) return Status::Ok();
  // One moment for the change: the log record's time and the mark's agree
  // even when the two writes straddle a second.
  const std::int64_t now = NowSeconds();
  MongodbSim* const main = ctx.Main();
  if (!main->SaveOnce(kPreferLogCollection, LogRecord(plan, now))) {
    return Status::Error("preference log record not stored");
  }
  if (!main->UpdateById(kBiddingCollection, Value(plan.best_id),
                        Value(MarkUpdate(plan, now)))) {
    return Status::Error("mark of " + plan.best_id + " not stored");
  }
  CountPreferredChange();
  return Status::Ok();
}

Status GroupLookupFailure(const Gathered& gathered) {
  return Status::Error("group lookup: " + gathered.status.message());
}

Status OwnScoreNotStored() { return Status::Error("prefer_score not stored"); }

}  // namespace

KeyedMutex& GroupLocks() {
  // Never destroyed: a call may still be running when the process exits.
  static KeyedMutex* const locks = new KeyedMutex();
  return *locks;
}

KeyedMutex::Guard LockGroup(const Document& record) {
  return GroupLocks().Lock(GroupRefOf(record).key);
}

Status Preferred(const BatchContext& ctx, const Document& record,
                 std::int64_t score) {
  KeyedMutex::Guard group = LockGroup(record);
  std::unique_ptr<GroupIo> io = MakeGroupIo(ctx);
  return PreferredLocked(ctx, record, score, group, *io);
}

Status PreferredLocked(const BatchContext& ctx, const Document& record,
                       std::int64_t score, const KeyedMutex::Guard& /*group*/,
                       GroupIo& io) {
  const GroupRef ref = GroupRefOf(record);
  // The record's own score, when `io` queued it, goes with the first
  // scores sent, also when the call ends early: the record is then scored
  // again later, and its group left to that call.
  Gathered gathered = io.Gather(ref);
  // Deciding on part of a group could mark a second preferred record.
  if (!gathered.status.ok()) {
    if (!io.FlushScores().own) return OwnScoreNotStored();
    return GroupLookupFailure(gathered);
  }
  MemberTally tally(GroupOutcome(ref, record, score));
  Status read = ScoreMembers(ctx, ref, std::move(gathered.docs), io, tally);
  if (!read.ok()) {
    if (!io.FlushScores().own) return OwnScoreNotStored();
    return read;
  }
  ScoredMembers members = tally.Take();
  if (!members.reads.ok()) return members.reads;
  // The previous-preferred lookup sorts by the stored scores: they go first.
  const FlushedScores flushed = io.FlushScores();
  if (!flushed.own) return OwnScoreNotStored();
  if (!flushed.members) {
    members.scores.Update(Status::Error("member scores not stored"));
  }
  Result<PreferencePlan> plan = Decide(ctx, members.outcome);
  if (!plan.ok()) return plan.status();
  Status result = LogAndMark(ctx, *plan);
  if (!result.ok()) return result;
  result.Update(io.Demote(plan->demote));
  result.Update(members.scores);
  return result;
}

}  // namespace prefer
