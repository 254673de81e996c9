#include "service/preferred.h"

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/object_id.h"
#include "db/handles.h"
#include "platform/log.h"
#include "service/preference_steps.h"
#include "service/scoring.h"
#include "service/task_slots.h"

namespace prefer {
namespace {

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Completes and scores every gathered member but the record itself, at most
// "preferPoolSize" at once, and offers each to `outcome`. A member returned
// by two lookups is processed once, from its first copy.
void ScoreMembers(const BatchContext& ctx, const GroupRef& ref,
                  std::vector<Document> gathered, GroupOutcome& outcome) {
  std::mutex mu;  // guards outcome while member tasks run
  TaskSlots members(PoolSizeAtLeastOne("preferPoolSize"));
  std::unordered_set<std::string> started;
  for (Document& m : gathered) {
    std::string mid = BsonIdToSId(m.Get("_id"));
    if (mid == ref.id || !started.insert(mid).second) continue;
    members.Acquire();
    StartLeafTask(members, mid,
                  [&ctx, &ref, &mu, &outcome, m = std::move(m), mid]() mutable {
                    auto [found, ok] = CompleteMember(std::move(m));
                    if (!found) {
                      Log({"bidding中没有找到", Value(mid)});
                      return;
                    }
                    std::int64_t score = MakeScore(ctx, *found);
                    std::lock_guard<std::mutex> lock(mu);
                    outcome.Offer(*found, mid, score, ref.rid);
                  });
  }
  members.WaitAll();
}

// The writes of a decided plan: the mark and its log record when the
// preferred record changes, then both demotions in every case.
void ApplyPlan(const PreferencePlan& plan) {
  if (plan.change) {
    Mgo_Main->UpdateById("bidding", Value(plan.best_id),
                         Value(MarkUpdate(plan, Now())));
    Document entry = LogRecord(plan, Now());
    Mgo_Main->Save("bidding_prefer_log", entry);
  }
  auto [preferred_filter, preferred_update] =
      DemotePreferred(plan.demote, Now());
  Mgo_Main->Update("bidding", Value(std::move(preferred_filter)),
                   Value(std::move(preferred_update)), false, true);
  auto [type_filter, type_update] = DemoteExtractType(plan.demote);
  Mgo_Main->Update("bidding", Value(std::move(type_filter)),
                   Value(std::move(type_update)), false, true);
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

void Preferred(const BatchContext& ctx, const Document& record,
               std::int64_t score) {
  KeyedMutex::Guard group = LockGroup(record);
  PreferredLocked(ctx, record, score);
}

void PreferredLocked(const BatchContext& ctx, const Document& record,
                     std::int64_t score) {
  const GroupRef ref = GroupRefOf(record);
  Gathered gathered = GatherGroup(ref);

  GroupOutcome outcome(ref.id, score);
  ScoreMembers(ctx, ref, std::move(gathered.docs), outcome);

  std::optional<PreviousPreferred> previous =
      FindPreviousPreferred(outcome.ids);
  if (!previous) {
    Log({"查询上次优选id失败", Value(outcome.ids)});
    return;
  }
  ApplyPlan(PlanPreference(outcome, *previous, ref.rid));
}

}  // namespace prefer
