#include "service/preference_steps.h"

#include <unordered_map>

#include "common/coercions.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "platform/mutex.h"
#include "service/collections.h"
#include "service/leaf_tasks.h"
#include "service/tables.h"

namespace prefer {
namespace {

Value Int32(std::int32_t n) { return Value(n); }

Value InIds(const List& ids) { return Value(Document{{"$in", Value(ids)}}); }

// What the lookup tasks of one gathering share.
class GatherState {
 public:
  // Adds what one lookup found; `ok` false (or an error text) when it failed.
  void Add(std::vector<Document> docs, bool ok, const std::string& error) {
    MutexLock lock(&mu_);
    if (!ok || !error.empty()) result_.status.Update(Status::Error(error));
    for (Document& doc : docs) result_.docs.push_back(std::move(doc));
  }
  Gathered Take() {
    MutexLock lock(&mu_);
    return std::move(result_);
  }

 private:
  Mutex mu_;
  Gathered result_ GUARDED_BY(mu_);
};

// Adds every extract document of the group (repeat_id == key) in `coll`.
void GroupLookup(GatherState& state, const char* coll, const std::string& key) {
  std::string error;
  auto [docs, ok] = Mgo_Extract->Find(
      coll, Value(Document{{"repeat_id", Value(key)}}), Value(),
      Value(extractSelectFields), false, -1, -1, &error);
  state.Add(std::move(docs), ok, error);
}

// Adds the group head (`_id` == rid) found in `coll`.
void HeadLookup(GatherState& state, const char* coll, const std::string& rid) {
  std::string error;
  auto [doc, ok] =
      Mgo_Extract->FindById(coll, rid, Value(extractSelectFields), &error);
  std::vector<Document> found;
  if (ok && doc && !doc->empty()) found.push_back(std::move(*doc));
  state.Add(std::move(found), ok, error);
}

// Adds the documents of the group and its head found in `coll`, with one
// find: `repeat_id` == rid or `_id` == rid. REQUIRES: rid is an identifier
// text.
void GroupAndHeadLookup(GatherState& state, const char* coll,
                        const std::string& rid, const ObjectId& head) {
  List either{Value(Document{{"repeat_id", Value(rid)}}),
              Value(Document{{"_id", Value(head)}})};
  std::string error;
  auto [docs, ok] = Mgo_Extract->Find(
      coll, Value(Document{{"$or", Value(std::move(either))}}), Value(),
      Value(extractSelectFields), false, -1, -1, &error);
  state.Add(std::move(docs), ok, error);
}

}  // namespace

GroupRef GroupRefOf(const Document& record) {
  GroupRef ref;
  ref.id = BsonIdToSId(record.Get("_id"));
  ref.rid = ToText(record.Get("repeat_id"));
  ref.duplicate = ToInt(record.Get("repeat")) == 1;
  ref.key = ref.duplicate ? ref.rid : ref.id;
  return ref;
}

Gathered GatherGroup(const GroupRef& ref) {
  GatherState state;
  {
    LeafTasks lookups(4);
    for (const char* coll : kExtractCollections) {
      if (!(ref.duplicate && ref.rid.empty())) {
        lookups.Spawn(ref.id, [&state, coll, &ref] {
          GroupLookup(state, coll, ref.key);
        });
      }
      if (ref.duplicate && !ref.rid.empty()) {
        lookups.Spawn(
            ref.id, [&state, coll, &ref] { HeadLookup(state, coll, ref.rid); });
      }
    }
  }
  return state.Take();
}

Gathered GatherGroupCombined(const GroupRef& ref) {
  std::optional<ObjectId> head;
  if (ref.duplicate && !ref.rid.empty()) head = ParseObjectId(ref.rid);
  // A head identifier that is no identifier text: the lookups by `_id`
  // report it and find nothing, without a round trip.
  if (ref.duplicate && !ref.rid.empty() && !head) return GatherGroup(ref);
  if (ref.duplicate && ref.rid.empty()) return Gathered();
  GatherState state;
  auto lookup = [&state, &ref, &head](const char* coll) {
    if (head) {
      GroupAndHeadLookup(state, coll, ref.rid, *head);
    } else {
      GroupLookup(state, coll, ref.key);
    }
  };
  // The second collection on a task, the first on this thread meanwhile:
  // both at once, with one hand-off instead of two.
  {
    LeafTasks lookups(1);
    lookups.Spawn(ref.id, [&lookup] { lookup(kExtractCollections[1]); });
    lookup(kExtractCollections[0]);
  }
  return state.Take();
}

Result<std::vector<std::optional<Document>>> CompleteMembers(
    std::vector<Document> members) {
  std::vector<std::optional<Document>> out(members.size());
  if (members.empty()) return out;
  List ids;
  std::unordered_map<std::string, std::size_t> index;  // identifier text
  for (std::size_t i = 0; i < members.size(); ++i) {
    ids.push_back(members[i].Get("_id"));
    index.emplace(BsonIdToSId(members[i].Get("_id")), i);
  }
  std::string why;
  auto [found, ok] =
      Mgo_Main->Find(kBiddingCollection, Value(Document{{"_id", InIds(ids)}}),
                     Value(), Value(biddingSelectFields), false, -1, -1, &why);
  if (!ok || !why.empty()) return Status::Error(why);
  for (Document& doc : found) {
    auto it = index.find(BsonIdToSId(doc.Get("_id")));
    if (doc.empty() || it == index.end() || out[it->second]) continue;
    Document& m = members[it->second];
    for (const auto& [name, value] : doc) m.Set(name, value);
    out[it->second] = std::move(m);
  }
  return out;
}

Result<std::optional<Document>> CompleteMember(Document m) {
  std::string why;
  auto [found, ok] = Mgo_Main->FindOneByField(
      kBiddingCollection, Value(Document{{"_id", m.Get("_id")}}),
      Value(biddingSelectFields), &why);
  if (!ok || !why.empty()) return Status::Error(why);
  if (!found || found->empty()) return std::optional<Document>();
  for (const auto& [name, value] : *found) m.Set(name, value);
  return std::optional<Document>(std::move(m));
}

GroupOutcome::GroupOutcome(const std::string& id, std::int64_t score)
    : best_id(id), best_score(score) {
  ids.push_back(Value(StringTOBsonId(id)));
}

void GroupOutcome::Offer(const Document& m, const std::string& mid,
                         std::int64_t score, const std::string& rid) {
  std::int64_t pici = ToInt(m.Get("pici"));
  if (pici > 0) {
    if (min_pici == 0 || min_pici > pici) min_pici = pici;
    if (mid == rid) head_pici = pici;
  }
  ids.push_back(m.Get("_id"));
  if (score > best_score || (score == best_score && mid > best_id)) {
    best_id = mid;
    best_score = score;
  }
}

Result<PreviousPreferred> FindPreviousPreferred(const List& ids) {
  Document filter{{"_id", InIds(ids)}, {"isprefer", Int32(1)}};
  Document sort{{"prefer_score", Int32(-1)}, {"_id", Int32(1)}};
  Document fields{{"_id", Int32(1)}, {"pici", Int32(1)}};
  std::string why;
  auto [found, ok] = Mgo_Main->Find(
      kBiddingCollection, Value(std::move(filter)), Value(std::move(sort)),
      Value(std::move(fields)), false, 0, 1, &why);
  if (!ok || !why.empty()) return Status::Error(why);
  PreviousPreferred previous;
  if (found.size() == 1) {
    previous.id = BsonIdToSId(found.front().Get("_id"));
    previous.pici = ToInt(found.front().Get("pici"));
  }
  return previous;
}

PreferencePlan PlanPreference(const GroupOutcome& outcome,
                              const PreviousPreferred& previous,
                              const std::string& rid) {
  PreferencePlan plan;
  plan.best_id = outcome.best_id;
  plan.ids = outcome.ids;
  for (const Value& v : outcome.ids) {
    if (BsonIdToSId(v) != outcome.best_id) plan.demote.push_back(v);
  }
  plan.pici = previous.pici;
  if (plan.pici == 0) plan.pici = outcome.head_pici;
  if (plan.pici == 0) plan.pici = outcome.min_pici;
  plan.old_preferid = previous.id.empty() ? rid : previous.id;
  plan.change = plan.old_preferid.empty() || plan.old_preferid != plan.best_id;
  return plan;
}

Document MarkUpdate(const PreferencePlan& plan, std::int64_t now) {
  Document set{{"isprefer", Int32(1)},
               {"prefertime", Value(now)},
               {"extracttype", Int32(1)}};
  if (plan.pici > 0) set.Set("pici", Value(plan.pici));
  if (!plan.old_preferid.empty()) {
    set.Set("old_preferid", Value(plan.old_preferid));
  }
  return Document{{"$set", Value(std::move(set))}};
}

Document LogRecord(const PreferencePlan& plan, std::int64_t now) {
  return Document{{"create_time", Value(now)},
                  {"old_preferid", Value(plan.old_preferid)},
                  {"preferid", Value(plan.best_id)},
                  {"ids", Value(plan.ids)}};
}

std::pair<Document, Document> DemotePreferred(const List& demote,
                                              std::int64_t now) {
  return {Document{{"_id", InIds(demote)}, {"isprefer", Int32(1)}},
          Document{{"$set", Value(Document{{"isprefer", Int32(-1)},
                                           {"extracttype", Int32(-1)},
                                           {"prefertime", Value(now)}})},
                   {"$unset", Value(Document{{"old_preferid", Value("")}})}}};
}

std::pair<Document, Document> DemoteExtractType(const List& demote) {
  return {Document{{"_id", InIds(demote)}, {"extracttype", Int32(1)}},
          Document{{"$set", Value(Document{{"extracttype", Int32(-1)}})}}};
}

}  // namespace prefer
