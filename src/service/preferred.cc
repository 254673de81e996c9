#include "service/preferred.h"

#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "common/status.h"
#include "db/handles.h"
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

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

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

// Completes and scores (MakeScore, which stores the score) every member of
// `gathered` but the record itself, at most "preferPoolSize" at once, and
// offers each to the outcome.
ScoredMembers ScoreMembers(const BatchContext& ctx, const GroupRef& ref,
                           std::vector<Document> gathered,
                           GroupOutcome outcome) {
  MemberTally tally(std::move(outcome));
  {
    LeafTasks members(PoolSizeAtLeastOne("preferPoolSize"));
    for (Document& m : OtherMembers(ref, std::move(gathered))) {
      std::string mid = BsonIdToSId(m.Get("_id"));
      members.Spawn(mid, [&ctx, &ref, &tally, m = std::move(m), mid]() mutable {
        Result<std::optional<Document>> found = CompleteMember(std::move(m));
        if (!found.ok()) {
          tally.ReadFailed(mid, found.status().message());
          return;
        }
        if (!*found) {
          Log({"bidding中没有找到", Value(mid)});
          return;
        }
        bool stored = false;
        std::int64_t score = MakeScore(ctx, **found, &stored);
        tally.Offer(**found, mid, score, stored);
      });
    }
  }
  return tally.Take();
}

// ScoreMembers with one read of "bidding" for all members and without a
// store write: each member found is scored in memory (the same log lines)
// and its score update is appended to `scores`, to be sent with the others
// in one bulk write. Scoring is CPU work only, so it runs on the calling
// thread, one member after another.
Status ScoreMembersInMemory(const BatchContext& ctx, const GroupRef& ref,
                            std::vector<Document> gathered,
                            GroupOutcome& outcome,
                            std::vector<BulkUpdate>& scores) {
  std::vector<Document> members = OtherMembers(ref, std::move(gathered));
  std::vector<std::string> mids;
  for (const Document& m : members) mids.push_back(BsonIdToSId(m.Get("_id")));
  auto completed = CompleteMembers(std::move(members));
  if (!completed.ok()) {
    return Status::Error("members of " + ref.id + ": " +
                         completed.status().message());
  }
  for (std::size_t i = 0; i < completed->size(); ++i) {
    std::optional<Document>& found = (*completed)[i];
    if (!found) {
      Log({"bidding中没有找到", Value(mids[i])});
      continue;
    }
    std::int64_t score = ScoreInMemory(ctx, *found);
    scores.push_back(
        BulkUpdate::ById(found->Get("_id"), Value(ScoreUpdate(score))));
    outcome.Offer(*found, mids[i], score);
  }
  return Status::Ok();
}

// What the call writes: the previous preferred record looked up among the
// candidates, then the plan. A failed lookup is logged and ends the call
// before any write.
Result<PreferencePlan> Decide(const GroupOutcome& outcome) {
  Result<PreviousPreferred> previous = FindPreviousPreferred(outcome.ids);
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
Status LogAndMark(const PreferencePlan& plan) {
  if (!plan.change) return Status::Ok();
  if (!Mgo_Main->SaveOnce(kPreferLogCollection, LogRecord(plan, Now()))) {
    return Status::Error("preference log record not stored");
  }
  if (!Mgo_Main->UpdateById(kBiddingCollection, Value(plan.best_id),
                            Value(MarkUpdate(plan, Now())))) {
    return Status::Error("mark of " + plan.best_id + " not stored");
  }
  CountPreferredChange();
  return Status::Ok();
}

// The writes of a decided plan: the log record and the mark when the
// preferred record changes, then both demotions in every case. A failed log
// record or mark ends the writes; a failed demotion does not stop the one
// after it. Any failure is reported, so the record is processed again and
// that later call, reading the state it finds, completes the change.
Status ApplyPlan(const PreferencePlan& plan) {
  Status result = LogAndMark(plan);
  if (!result.ok()) return result;
  auto [preferred_filter, preferred_update] =
      DemotePreferred(plan.demote, Now());
  if (!Mgo_Main->Update(kBiddingCollection, Value(std::move(preferred_filter)),
                        Value(std::move(preferred_update)), false, true)) {
    result.Update(Status::Error("demotion not stored"));
  }
  CountDemotions(2);
  auto [type_filter, type_update] = DemoteExtractType(plan.demote);
  if (!Mgo_Main->Update(kBiddingCollection, Value(std::move(type_filter)),
                        Value(std::move(type_update)), false, true)) {
    result.Update(Status::Error("extracttype demotion not stored"));
  }
  return result;
}

// ApplyPlan with the two demotions sent as one ordered bulk write (demote 1,
// then demote 2, after the log record and the mark as before). An empty
// demote list matches no record, so nothing is sent for it.
Status ApplyPlanBatched(const PreferencePlan& plan) {
  Status result = LogAndMark(plan);
  if (!result.ok()) return result;
  if (plan.demote.empty()) return result;
  auto [preferred_filter, preferred_update] =
      DemotePreferred(plan.demote, Now());
  auto [type_filter, type_update] = DemoteExtractType(plan.demote);
  std::vector<BulkUpdate> demotions{
      BulkUpdate::Many(Value(std::move(preferred_filter)),
                       Value(std::move(preferred_update))),
      BulkUpdate::Many(Value(std::move(type_filter)),
                       Value(std::move(type_update)))};
  CountDemotions(2);
  if (!Mgo_Main->BulkWrite(kBiddingCollection, demotions)) {
    result.Update(Status::Error("demotions not stored"));
  }
  return result;
}

Status GroupLookupFailure(const Gathered& gathered) {
  return Status::Error("group lookup: " + gathered.status.message());
}

// The call one store operation at a time: the group gathered, the members
// scored on member tasks, the decision, the writes.
Status PreferredUnbatched(const BatchContext& ctx, const Document& record,
                          std::int64_t score) {
  const GroupRef ref = GroupRefOf(record);
  Gathered gathered = GatherGroup(ref);
  // Deciding on part of a group could mark a second preferred record.
  if (!gathered.status.ok()) return GroupLookupFailure(gathered);
  ScoredMembers members = ScoreMembers(ctx, ref, std::move(gathered.docs),
                                       GroupOutcome(ref, record, score));
  if (!members.reads.ok()) return members.reads;
  Result<PreferencePlan> plan = Decide(members.outcome);
  if (!plan.ok()) return plan.status();
  Status result = ApplyPlan(*plan);
  result.Update(members.scores);
  return result;
}

// The batched call (BatchContext::store_batching): the same reads, writes and
// log lines in fewer round trips. `own_score`, when given, is the record's own
// score update, not stored yet: it leads the bulk write of the members'
// scores, and `own_stored` tells whether it was stored.
Status PreferredBatched(const BatchContext& ctx, const Document& record,
                        std::int64_t score, std::optional<BulkUpdate> own_score,
                        bool* own_stored) {
  const GroupRef ref = GroupRefOf(record);
  std::vector<BulkUpdate> scores;
  const bool own = own_score.has_value();
  if (own) scores.push_back(std::move(*own_score));
  auto store_scores = [&] {
    const bool ok = Mgo_Main->BulkWrite(kBiddingCollection, scores);
    if (own_stored != nullptr) *own_stored = ok;
    return ok;
  };

  Gathered gathered = GatherGroupCombined(ref);
  if (!gathered.status.ok()) {
    store_scores();
    return GroupLookupFailure(gathered);
  }
  GroupOutcome outcome(ref, record, score);
  Status members =
      ScoreMembersInMemory(ctx, ref, std::move(gathered.docs), outcome, scores);
  if (!members.ok()) {
    // The members' scores are not stored: the call ends before them, as a
    // failed member read ends it before its decision.
    scores.resize(own ? 1 : 0);
    store_scores();
    return members;
  }
  // The previous-preferred lookup sorts by the stored scores: they go first.
  Status result;
  if (!store_scores()) {
    // The record's own score missing: the record is scored again later and
    // its group left to that call.
    if (own) return Status::Error("prefer_score not stored");
    result.Update(Status::Error("member scores not stored"));
  }
  Result<PreferencePlan> plan = Decide(outcome);
  if (!plan.ok()) return plan.status();
  Status writes = ApplyPlanBatched(*plan);
  writes.Update(result);
  return writes;
}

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
  return PreferredLocked(ctx, record, score);
}

Status PreferredLockedDeferred(const BatchContext& ctx, const Document& record,
                               std::int64_t score, bool* own_stored) {
  return PreferredBatched(
      ctx, record, score,
      BulkUpdate::ById(record.Get("_id"), Value(ScoreUpdate(score))),
      own_stored);
}

Status PreferredLocked(const BatchContext& ctx, const Document& record,
                       std::int64_t score) {
  if (ctx.store_batching) {
    return PreferredBatched(ctx, record, score, std::nullopt, nullptr);
  }
  return PreferredUnbatched(ctx, record, score);
}

}  // namespace prefer
