#include "service/preferred.h"

#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "db/handles.h"
#include "mongodb/mongodb_sim.h"
#include "platform/log.h"
#include "service/batch_progress.h"
#include "service/preference_steps.h"
#include "service/scoring.h"
#include "service/task_slots.h"

namespace prefer {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Completes and scores every gathered member but the record itself, at most
// "preferPoolSize" at once, and offers each to `outcome`. A member returned
// by two lookups is processed once, from its first copy. Failed when a
// member could not be read from "bidding" (it is then missing from the
// outcome: `reads`) or its score could not be stored (`scores`).
struct MemberResults {
  StepResult reads;
  StepResult scores;
};
MemberResults ScoreMembers(const BatchContext& ctx, const GroupRef& ref,
                        std::vector<Document> gathered, GroupOutcome& outcome) {
  std::mutex mu;  // guards outcome and result while member tasks run
  MemberResults result;
  TaskSlots members(PoolSizeAtLeastOne("preferPoolSize"));
  std::unordered_set<std::string> started;
  for (Document& m : gathered) {
    std::string mid = BsonIdToSId(m.Get("_id"));
    if (mid == ref.id || !started.insert(mid).second) continue;
    members.Acquire();
    StartLeafTask(
        members, mid,
        [&ctx, &ref, &mu, &outcome, &result, m = std::move(m), mid]() mutable {
          std::string error;
          auto [found, ok] = CompleteMember(std::move(m), &error);
          if (!ok) {
            std::lock_guard<std::mutex> lock(mu);
            result.reads.Merge(
                StepResult::Failed("member " + mid + ": " + error));
            return;
          }
          if (!found) {
            Log({"bidding中没有找到", Value(mid)});
            return;
          }
          bool stored = false;
          std::int64_t score = MakeScore(ctx, *found, &stored);
          std::lock_guard<std::mutex> lock(mu);
          if (!stored) {
            result.scores.Merge(StepResult::Failed("score of member " + mid +
                                                   " not stored"));
          }
          outcome.Offer(*found, mid, score, ref.rid);
        });
  }
  members.WaitAll();
  return result;
}

// The mark and its log record when the preferred record changes. A failed
// mark sets *marked to false: the writes after it must not run (demoting the
// old preferred record then would leave the group without one).
StepResult MarkAndLog(const PreferencePlan& plan, bool* marked) {
  *marked = true;
  if (!plan.change) return StepResult{};
  if (!Mgo_Main->UpdateById("bidding", Value(plan.best_id),
                            Value(MarkUpdate(plan, Now())))) {
    *marked = false;
    return StepResult::Failed("mark of " + plan.best_id + " not stored");
  }
  CountPreferredChange();
  Document entry = LogRecord(plan, Now());
  if (Mgo_Main->Save("bidding_prefer_log", entry).empty()) {
    return StepResult::Failed("preference log record not stored");
  }
  return StepResult{};
}

// The writes of a decided plan: the mark and its log record when the
// preferred record changes, then both demotions in every case. A failed mark
// ends the writes (demoting the old preferred record then would leave the
// group without one); a failed log record or demotion does not stop the
// writes after it. Any failure is reported, so the record is processed again
// and that later call, reading the state it finds, completes the change.
StepResult ApplyPlan(const PreferencePlan& plan) {
  bool marked = true;
  StepResult result = MarkAndLog(plan, &marked);
  if (!marked) return result;
  auto [preferred_filter, preferred_update] =
      DemotePreferred(plan.demote, Now());
  if (!Mgo_Main->Update("bidding", Value(std::move(preferred_filter)),
                        Value(std::move(preferred_update)), false, true)) {
    result.Merge(StepResult::Failed("demotion not stored"));
  }
  CountDemotions(2);
  auto [type_filter, type_update] = DemoteExtractType(plan.demote);
  if (!Mgo_Main->Update("bidding", Value(std::move(type_filter)),
                        Value(std::move(type_update)), false, true)) {
    result.Merge(StepResult::Failed("extracttype demotion not stored"));
  }
  return result;
}

// ScoreMembers with one read of "bidding" for all members and without a
// store write: each member found is scored in memory (the same log lines)
// and its score update is appended to `scores`, to be sent with the others
// in one bulk write. Scoring is CPU work only, so it runs on the calling
// thread, one member after another.
StepResult ScoreMembersInMemory(const BatchContext& ctx, const GroupRef& ref,
                                std::vector<Document> gathered,
                                GroupOutcome& outcome,
                                std::vector<BulkUpdate>& scores) {
  std::unordered_set<std::string> started;
  std::vector<Document> members;
  std::vector<std::string> mids;
  for (Document& m : gathered) {
    std::string mid = BsonIdToSId(m.Get("_id"));
    if (mid == ref.id || !started.insert(mid).second) continue;
    members.push_back(std::move(m));
    mids.push_back(std::move(mid));
  }
  std::string error;
  auto completed = CompleteMembers(std::move(members), &error);
  if (!completed) {
    return StepResult::Failed("members of " + ref.id + ": " + error);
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
    outcome.Offer(*found, mids[i], score, ref.rid);
  }
  return StepResult{};
}

// ApplyPlan with the two demotions sent as one ordered bulk write (demote 1,
// then demote 2, after the mark and the log record as before). An empty
// demote list matches no record, so nothing is sent for it.
StepResult ApplyPlanBatched(const PreferencePlan& plan) {
  bool marked = true;
  StepResult result = MarkAndLog(plan, &marked);
  if (!marked) return result;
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
  if (!Mgo_Main->BulkWrite("bidding", demotions)) {
    result.Merge(StepResult::Failed("demotions not stored"));
  }
  return result;
}

// The batched call (BatchContext::store_batching): the same reads, writes and
// log lines in fewer round trips. `own_score`, when given, is the record's own
// score update, not stored yet: it leads the bulk write of the members'
// scores, and `own_stored` tells whether it was stored.
StepResult PreferredBatched(const BatchContext& ctx, const Document& record,
                            std::int64_t score,
                            std::optional<BulkUpdate> own_score,
                            bool* own_stored) {
  const GroupRef ref = GroupRefOf(record);
  std::vector<BulkUpdate> scores;
  const bool own = own_score.has_value();
  if (own) scores.push_back(std::move(*own_score));
  auto store_scores = [&] {
    const bool ok = Mgo_Main->BulkWrite("bidding", scores);
    if (own_stored != nullptr) *own_stored = ok;
    return ok;
  };

  Gathered gathered = GatherGroupCombined(ref);
  if (gathered.failed) {
    store_scores();
    return StepResult::Failed("group lookup: " + gathered.error);
  }
  GroupOutcome outcome(ref.id, score);
  StepResult members =
      ScoreMembersInMemory(ctx, ref, std::move(gathered.docs), outcome, scores);
  if (!members.ok) {
    // The members' scores are not stored: the call ends before them, as a
    // failed member read ends it before its decision.
    scores.resize(own ? 1 : 0);
    store_scores();
    return members;
  }
  // The previous-preferred lookup sorts by the stored scores: they go first.
  StepResult result;
  if (!store_scores()) {
    // The record's own score missing: the record is scored again later and
    // its group left to that call.
    if (own) return StepResult::Failed("prefer_score not stored");
    result.Merge(StepResult::Failed("member scores not stored"));
  }

  std::string error;
  std::optional<PreviousPreferred> previous =
      FindPreviousPreferred(outcome.ids, &error);
  if (!previous) {
    Log({"查询上次优选id失败", Value(outcome.ids)});
    return StepResult::Failed("previous preferred lookup: " + error);
  }
  StepResult writes =
      ApplyPlanBatched(PlanPreference(outcome, *previous, ref.rid));
  writes.Merge(result);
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

StepResult Preferred(const BatchContext& ctx, const Document& record,
                     std::int64_t score) {
  KeyedMutex::Guard group = LockGroup(record);
  return PreferredLocked(ctx, record, score);
}

StepResult PreferredLockedDeferred(const BatchContext& ctx,
                                   const Document& record, std::int64_t score,
                                   bool* own_stored) {
  return PreferredBatched(
      ctx, record, score,
      BulkUpdate::ById(record.Get("_id"), Value(ScoreUpdate(score))),
      own_stored);
}

StepResult PreferredLocked(const BatchContext& ctx, const Document& record,
                           std::int64_t score) {
  if (ctx.store_batching) {
    return PreferredBatched(ctx, record, score, std::nullopt, nullptr);
  }
  const GroupRef ref = GroupRefOf(record);
  Gathered gathered = GatherGroup(ref);
  // Deciding on part of a group could mark a second preferred record.
  if (gathered.failed) {
    return StepResult::Failed("group lookup: " + gathered.error);
  }

  GroupOutcome outcome(ref.id, score);
  MemberResults members =
      ScoreMembers(ctx, ref, std::move(gathered.docs), outcome);
  if (!members.reads.ok) return members.reads;

  std::string error;
  std::optional<PreviousPreferred> previous =
      FindPreviousPreferred(outcome.ids, &error);
  if (!previous) {
    Log({"查询上次优选id失败", Value(outcome.ids)});
    return StepResult::Failed("previous preferred lookup: " + error);
  }
  StepResult result = ApplyPlan(PlanPreference(outcome, *previous, ref.rid));
  result.Merge(members.scores);
  return result;
}

}  // namespace prefer
