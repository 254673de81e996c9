#include "service/designed/preferred.h"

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
#include "service/leaf_tasks.h"
#include "service/pool_size.h"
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

// Completes and scores every member of `gathered` but the record itself on
// member tasks ("preferPoolSize" at once, read at every call), stores each
// score, and offers each member to the tally. A member that could not be
// read is reported by the tally.
void CompleteScoreAndOfferMembers(const BatchContext& ctx, const GroupRef& ref,
                  std::vector<Document> gathered, MemberTally& tally) {
  std::vector<Document> members = OtherMembers(ref, std::move(gathered));
  auto score_member = [&ctx, &tally](Document m, const std::string& mid) {
    Result<Document> found = CompleteMember(ctx, std::move(m));
    if (found.status().IsNotFound()) {
      Log({"bidding中没有找到", Value(mid)});
      return;
    }
    if (!found.ok()) {
      tally.ReadFailed(mid, found.status().message());
      return;
    }
    const std::int64_t score = ScoreInMemory(ctx, *found);
    const bool stored = StoreScore(ctx, found->Get("_id"), score);
    tally.Offer(*found, mid, score, stored);
  };
  LeafTasks pool(ctx, PoolSizeAtLeastOne("preferPoolSize"));
  for (Document& member : members) {
    std::string mid = BsonIdToSId(member.Get("_id"));
    pool.Spawn(mid, [&score_member, m = std::move(member), mid]() mutable {
      score_member(std::move(m), mid);
    });
  }
}

// Both demotions of `demote`. Failed when either was not stored; the second
// is sent whatever became of the first.
Status Demote(const BatchContext& ctx, const List& demote) {
  Status result;
  auto [preferred_filter, preferred_update] =
      DemotePreferred(demote, NowSeconds());
  if (!ctx.Main()->Update(kBiddingCollection,
                          Value(std::move(preferred_filter)),
                          Value(std::move(preferred_update)), false, true)) {
    result.Update(Status::Error("demotion not stored"));
  }
  CountDemotions(2);
  auto [type_filter, type_update] = DemoteExtractType(demote);
  if (!ctx.Main()->Update(kBiddingCollection, Value(std::move(type_filter)),
                          Value(std::move(type_update)), false, true)) {
    result.Update(Status::Error("extracttype demotion not stored"));
  }
  return result;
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

}  // namespace

KeyedMutex& GroupLocks(const BatchContext& ctx) {
  if (ctx.shared.group_locks != nullptr) return *ctx.shared.group_locks;
  // Never destroyed: a tool's call may still be running when it exits.
  static KeyedMutex* const locks = new KeyedMutex();
  return *locks;
}

KeyedMutex::Guard LockGroup(const BatchContext& ctx, const Document& record) {
  return GroupLocks(ctx).Lock(GroupRefOf(record).key);
}

Status Preferred(const BatchContext& ctx, const Document& record,
                 std::int64_t score) {
  KeyedMutex::Guard group = LockGroup(ctx, record);
  return PreferredLocked(ctx, record, score, group);
}

Status PreferredLocked(const BatchContext& ctx, const Document& record,
                       std::int64_t score,
                       const KeyedMutex::Guard& /*group*/) {
  const GroupRef ref = GroupRefOf(record);
  Gathered gathered = GatherGroup(ctx, ref);
  // Deciding on part of a group could mark a second preferred record.
  if (!gathered.status.ok()) return GroupLookupFailure(gathered);
  MemberTally tally(GroupOutcome(ref, record, score));
  CompleteScoreAndOfferMembers(ctx, ref, std::move(gathered.docs), tally);
  ScoredMembers members = tally.Take();
  if (!members.reads.ok()) return members.reads;
  Result<PreferencePlan> plan = Decide(ctx, members.outcome);
  if (!plan.ok()) return plan.status();
  Status result = LogAndMark(ctx, *plan);
  if (!result.ok()) return result;
  result.Update(Demote(ctx, plan->demote));
  result.Update(members.scores);
  return result;
}

}  // namespace prefer
