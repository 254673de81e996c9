#include "service/preferred.h"

#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/coercions.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "platform/guard.h"
#include "platform/log.h"
#include "service/scoring.h"
#include "service/tables.h"
#include "service/task_slots.h"

namespace prefer {
namespace {

constexpr const char* kExtractCollections[] = {"result_20220219",
                                               "result_20220218"};

std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

Value Int32(std::int32_t n) { return Value(n); }

// What the lookups and member tasks of one call share. Everything here is
// read and written under `mu` (the group lock) while tasks run.
struct GroupState {
  std::mutex mu;
  std::vector<Document> gathered;
  List ids;
  std::string best_id;
  std::int64_t best_score = 0;
  std::int64_t min_pici = 0;
  std::int64_t head_pici = 0;
};

// Runs `task` on the leaf pool; `slots` was taken for it and is given back on
// every way out, also when the task raises (which is logged with `id`).
template <class F>
void StartLeafTask(TaskSlots& slots, const std::string& id, F task) {
  try {
    std::function<void()> run = [&slots, id, task = std::move(task)]() mutable {
      if (!RunGuarded(task)) Log({Value(id), "优选任务出错，已跳过"});
      slots.Release();
    };
    // The leaf pool is never destroyed, so Submit does not refuse.
    if (!LeafExecutor().Submit(std::move(run))) slots.Release();
  } catch (...) {
    slots.Release();  // the task never started
    throw;
  }
}

// Adds every extract document of the group (repeat_id == key) found in
// `coll` to the gathered documents.
void GroupLookup(GroupState& state, const char* coll, const std::string& key) {
  auto [docs, ok] =
      Mgo_Extract->Find(coll, Value(Document{{"repeat_id", Value(key)}}),
                        Value(), Value(extractSelectFields), false, -1, -1);
  if (!ok || docs.empty()) return;
  std::lock_guard<std::mutex> lock(state.mu);
  for (Document& doc : docs) state.gathered.push_back(std::move(doc));
}

// Adds the group head (`_id` == rid) found in `coll` to the gathered documents.
void HeadLookup(GroupState& state, const char* coll, const std::string& rid) {
  auto [doc, ok] = Mgo_Extract->FindById(coll, rid, Value(extractSelectFields));
  if (!ok || !doc || doc->empty()) return;
  std::lock_guard<std::mutex> lock(state.mu);
  state.gathered.push_back(std::move(*doc));
}

// Completes member `m` from "bidding", scores it and offers it as the best.
void ScoreMember(const BatchContext& ctx, GroupState& state, Document m,
                 const std::string& mid, const std::string& rid) {
  auto [found, ok] = Mgo_Main->FindOneByField(
      "bidding", Value(Document{{"_id", m.Get("_id")}}),
      Value(biddingSelectFields));
  if (!ok || !found || found->empty()) {
    Log({"bidding中没有找到", Value(mid)});
    return;
  }
  // The bidding values win, a stored null included.
  for (const auto& [name, value] : *found) m.Set(name, value);
  std::int64_t pici = ToInt(m.Get("pici"));
  std::int64_t score = MakeScore(ctx, m);

  std::lock_guard<std::mutex> lock(state.mu);
  if (pici > 0) {
    if (state.min_pici == 0 || state.min_pici > pici) state.min_pici = pici;
    if (mid == rid) state.head_pici = pici;
  }
  state.ids.push_back(m.Get("_id"));
  // Highest score wins; equal scores go to the greater identifier text, so
  // the choice does not depend on which task finished first.
  if (score > state.best_score ||
      (score == state.best_score && mid > state.best_id)) {
    state.best_id = mid;
    state.best_score = score;
  }
}

Value InIds(const List& ids) { return Value(Document{{"$in", Value(ids)}}); }

}  // namespace

void Preferred(const BatchContext& ctx, const Document& record,
               std::int64_t score) {
  const std::string id = BsonIdToSId(record.Get("_id"));
  const std::string rid = ToText(record.Get("repeat_id"));
  const bool duplicate = ToInt(record.Get("repeat")) == 1;
  const std::string& group_key = duplicate ? rid : id;

  GroupState state;
  state.ids.push_back(Value(StringTOBsonId(id)));
  state.best_id = id;
  state.best_score = score;

  // Gathering: the group and the head in both extract collections at once.
  {
    TaskSlots lookups(4);
    for (const char* coll : kExtractCollections) {
      if (!(duplicate && rid.empty())) {
        lookups.Acquire();
        StartLeafTask(lookups, id, [&state, coll, &group_key] {
          GroupLookup(state, coll, group_key);
        });
      }
      if (duplicate && !rid.empty()) {
        lookups.Acquire();
        StartLeafTask(lookups, id,
                      [&state, coll, &rid] { HeadLookup(state, coll, rid); });
      }
    }
    lookups.WaitAll();
  }

  // Member tasks, at most "preferPoolSize" at once; a member returned by two
  // lookups is processed once, from its first copy.
  std::vector<Document> gathered;
  {
    std::lock_guard<std::mutex> lock(state.mu);
    gathered = std::move(state.gathered);
  }
  {
    TaskSlots members(PoolSizeAtLeastOne("preferPoolSize"));
    std::unordered_set<std::string> started;
    for (Document& m : gathered) {
      std::string mid = BsonIdToSId(m.Get("_id"));
      if (mid == id || !started.insert(mid).second) continue;
      members.Acquire();
      StartLeafTask(members, mid,
                    [&ctx, &state, &rid, m = std::move(m), mid]() mutable {
                      ScoreMember(ctx, state, std::move(m), mid, rid);
                    });
    }
    members.WaitAll();
  }

  // Every task has ended: the state is this thread's alone from here on.
  List demote;
  for (const Value& v : state.ids) {
    if (BsonIdToSId(v) != state.best_id) demote.push_back(v);
  }

  Document prev_filter{{"_id", InIds(state.ids)}, {"isprefer", Int32(1)}};
  Document prev_sort{{"prefer_score", Int32(-1)}, {"_id", Int32(1)}};
  Document prev_fields{{"_id", Int32(1)}, {"pici", Int32(1)}};
  auto [prev, ok] = Mgo_Main->Find("bidding", Value(std::move(prev_filter)),
                                   Value(std::move(prev_sort)),
                                   Value(std::move(prev_fields)), false, 0, 1);
  if (!ok) {
    Log({"查询上次优选id失败", Value(state.ids)});
    return;
  }
  std::string prev_id;
  std::int64_t pici = 0;
  if (prev.size() == 1) {
    prev_id = BsonIdToSId(prev.front().Get("_id"));
    pici = ToInt(prev.front().Get("pici"));
  }
  if (pici == 0) pici = state.head_pici;
  if (pici == 0) pici = state.min_pici;
  if (prev_id.empty()) prev_id = rid;

  if (prev_id.empty() || prev_id != state.best_id) {
    Document set{{"isprefer", Int32(1)},
                 {"prefertime", Value(Now())},
                 {"extracttype", Int32(1)}};
    if (pici > 0) set.Set("pici", Value(pici));
    if (!prev_id.empty()) set.Set("old_preferid", Value(prev_id));
    Mgo_Main->UpdateById("bidding", Value(state.best_id),
                         Value(Document{{"$set", Value(std::move(set))}}));

    Document entry{{"create_time", Value(Now())},
                   {"old_preferid", Value(prev_id)},
                   {"preferid", Value(state.best_id)},
                   {"ids", Value(state.ids)}};
    Mgo_Main->Save("bidding_prefer_log", entry);
  }

  Mgo_Main->Update(
      "bidding",
      Value(Document{{"_id", InIds(demote)}, {"isprefer", Int32(1)}}),
      Value(Document{{"$set", Value(Document{{"isprefer", Int32(-1)},
                                             {"extracttype", Int32(-1)},
                                             {"prefertime", Value(Now())}})},
                     {"$unset", Value(Document{{"old_preferid", Value("")}})}}),
      false, true);
  Mgo_Main->Update(
      "bidding",
      Value(Document{{"_id", InIds(demote)}, {"extracttype", Int32(1)}}),
      Value(Document{{"$set", Value(Document{{"extracttype", Int32(-1)}})}}),
      false, true);
}

}  // namespace prefer
