#include "service/preference_steps.h"

#include <array>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/coercions.h"
#include "common/object_id.h"
#include "db/handles.h"
#include "platform/mutex.h"
#include "service/collections.h"
#include "service/leaf_tasks.h"
#include "service/record_merge.h"
#include "service/tables.h"

namespace prefer {
namespace {

Value Int32(std::int32_t n) { return Value(n); }

Value InIds(const List& ids) { return Value(Document{{"$in", Value(ids)}}); }

// What the lookup tasks of one gathering share. Each lookup adds to a slot
// of its own, numbered in the order the documents are to be listed: the
// gathered list is then the same whichever lookup finished first.
class GatherState {
 public:
  static constexpr std::size_t kSlots = 4;  // per collection: group, head

  // Adds what lookup `slot` found; `ok` false (or an error text) when it
  // failed.
  void Add(std::size_t slot, std::vector<Document> docs, bool ok,
           const std::string& error) {
    MutexLock lock(&mu_);
    if (!ok || !error.empty()) status_.Update(Status::Unavailable(error));
    slots_[slot] = std::move(docs);
  }
  Gathered Take() {
    MutexLock lock(&mu_);
    Gathered result{{}, std::move(status_)};
    for (std::vector<Document>& docs : slots_) {
      for (Document& doc : docs) result.docs.push_back(std::move(doc));
    }
    return result;
  }

 private:
  Mutex mu_;
  Status status_ GUARDED_BY(mu_);
  std::array<std::vector<Document>, kSlots> slots_ GUARDED_BY(mu_);
};

// Adds every extract document of the group (repeat_id == key) in `coll`.
void GroupLookup(GatherState& state, std::size_t slot, const char* coll,
                 const std::string& key) {
  std::string error;
  auto [docs, ok] = Mgo_Extract->Find(
      coll, Value(Document{{"repeat_id", Value(key)}}), Value(),
      Value(extractSelectFields), false, -1, -1, &error);
  state.Add(slot, std::move(docs), ok, error);
}

// Adds the group head (`_id` == rid) found in `coll`.
void HeadLookup(GatherState& state, std::size_t slot, const char* coll,
                const std::string& rid) {
  std::string error;
  auto [doc, ok] =
      Mgo_Extract->FindById(coll, rid, Value(extractSelectFields), &error);
  std::vector<Document> found;
  if (ok && doc && !doc->empty()) found.push_back(std::move(*doc));
  state.Add(slot, std::move(found), ok, error);
}

// Adds the documents of the group and its head found in `coll`, with one
// find: `repeat_id` == rid or `_id` == rid. REQUIRES: rid is an identifier
// text.
void GroupAndHeadLookup(GatherState& state, std::size_t slot, const char* coll,
                        const std::string& rid, const ObjectId& head) {
  List either{Value(Document{{"repeat_id", Value(rid)}}),
              Value(Document{{"_id", Value(head)}})};
  std::string error;
  auto [docs, ok] = Mgo_Extract->Find(
      coll, Value(Document{{"$or", Value(std::move(either))}}), Value(),
      Value(extractSelectFields), false, -1, -1, &error);
  state.Add(slot, std::move(docs), ok, error);
}

// FNV-1a over `text`, from `basis`: a hash that is the same in every build
// and on every machine, for identifiers that must be derived again later.
std::uint64_t Fnv1a(std::string_view text, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The log record identifier of the change from `previous` (with the mark
// time that tells one stay of it from another) to `best`.
ObjectId ChangeId(const std::string& previous, std::int64_t previous_time,
                  const std::string& best) {
  const std::string change =
      previous + "|" + std::to_string(previous_time) + "|" + best;
  const std::uint64_t high = Fnv1a(change, 0xcbf29ce484222325ULL);
  const std::uint64_t low = Fnv1a(change, 0x84222325cbf29ce4ULL);
  ObjectId id;
  for (std::size_t i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
  }
  for (std::size_t i = 0; i < 4; ++i) {
    id.bytes[8 + i] = static_cast<std::uint8_t>(low >> (24 - 8 * i));
  }
  return id;
}

// Whether identifier `a` is listed before `b` in a group whose head is `key`.
bool ListedBefore(const std::string& a, const std::string& b,
                  const std::string& key) {
  if (a == key || b == key) return a == key && b != key;
  return a < b;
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
    for (std::size_t c = 0; c < std::size(kExtractCollections); ++c) {
      const char* coll = kExtractCollections[c];
      if (!(ref.duplicate && ref.rid.empty())) {
        lookups.Spawn(ref.id, [&state, c, coll, &ref] {
          GroupLookup(state, 2 * c, coll, ref.key);
        });
      }
      if (ref.duplicate && !ref.rid.empty()) {
        lookups.Spawn(ref.id, [&state, c, coll, &ref] {
          HeadLookup(state, 2 * c + 1, coll, ref.rid);
        });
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
  auto lookup = [&state, &ref, &head](std::size_t c) {
    const std::size_t slot = 2 * c;
    if (head) {
      GroupAndHeadLookup(state, slot, kExtractCollections[c], ref.rid, *head);
    } else {
      GroupLookup(state, slot, kExtractCollections[c], ref.key);
    }
  };
  // The second collection on a task, the first on this thread meanwhile:
  // both at once, with one hand-off instead of two.
  {
    LeafTasks lookups(1);
    lookups.Spawn(ref.id, [&lookup] { lookup(1); });
    lookup(0);
  }
  return state.Take();
}

std::vector<Document> OtherMembers(const GroupRef& ref,
                                   std::vector<Document> gathered) {
  std::unordered_set<std::string> seen;
  std::vector<Document> members;
  for (Document& m : gathered) {
    std::string mid = BsonIdToSId(m.Get("_id"));
    if (mid == ref.id || !seen.insert(std::move(mid)).second) continue;
    members.push_back(std::move(m));
  }
  return members;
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
  if (!ok || !why.empty()) return Status::Unavailable(why);
  for (Document& doc : found) {
    auto it = index.find(BsonIdToSId(doc.Get("_id")));
    if (doc.empty() || it == index.end() || out[it->second]) continue;
    FillFromExtraction(doc, std::move(members[it->second]));
    out[it->second] = std::move(doc);
  }
  return out;
}

Result<Document> CompleteMember(Document m) {
  std::string why;
  auto [found, ok] = Mgo_Main->FindOneByField(
      kBiddingCollection, Value(Document{{"_id", m.Get("_id")}}),
      Value(biddingSelectFields), &why);
  if (!ok || !why.empty()) return Status::Unavailable(why);
  if (!found || found->empty()) {
    return Status::NotFound("bidding has no such record");
  }
  FillFromExtraction(*found, std::move(m));
  return std::move(*found);
}

GroupOutcome::GroupOutcome(const GroupRef& ref, const Document& record,
                           std::int64_t score)
    : key(ref.key), best_id(ref.id), best_score(score) {
  Add(Value(StringTOBsonId(ref.id)), ref.id, score, ToInt(record.Get("pici")));
}

void GroupOutcome::Offer(const Document& m, const std::string& mid,
                         std::int64_t score) {
  Add(m.Get("_id"), mid, score, ToInt(m.Get("pici")));
}

void GroupOutcome::Add(const Value& id, const std::string& text,
                       std::int64_t score, std::int64_t pici) {
  if (pici > 0) {
    if (min_pici == 0 || min_pici > pici) min_pici = pici;
    if (text == key) head_pici = pici;
  }
  auto at = ids.begin();
  while (at != ids.end() && ListedBefore(BsonIdToSId(*at), text, key)) ++at;
  ids.insert(at, id);
  if (score > best_score || (score == best_score && text > best_id)) {
    best_id = text;
    best_score = score;
  }
}

Result<PreviousPreferred> FindPreviousPreferred(const List& ids) {
  Document filter{{"_id", InIds(ids)}, {"isprefer", Int32(1)}};
  Document sort{{"prefer_score", Int32(-1)}, {"_id", Int32(1)}};
  Document fields{
      {"_id", Int32(1)}, {"pici", Int32(1)}, {"prefertime", Int32(1)}};
  std::string why;
  auto [found, ok] = Mgo_Main->Find(
      kBiddingCollection, Value(std::move(filter)), Value(std::move(sort)),
      Value(std::move(fields)), false, 0, 1, &why);
  if (!ok || !why.empty()) return Status::Unavailable(why);
  PreviousPreferred previous;
  if (found.size() == 1) {
    previous.id = BsonIdToSId(found.front().Get("_id"));
    previous.pici = ToInt(found.front().Get("pici"));
    previous.prefertime = ToInt(found.front().Get("prefertime"));
  }
  return previous;
}

PreferencePlan PlanPreference(const GroupOutcome& outcome,
                              const PreviousPreferred& previous) {
  PreferencePlan plan;
  plan.best_id = outcome.best_id;
  plan.ids = outcome.ids;
  for (const Value& v : outcome.ids) {
    if (BsonIdToSId(v) != outcome.best_id) plan.demote.push_back(v);
  }
  plan.pici = previous.pici;
  if (plan.pici == 0) plan.pici = outcome.head_pici;
  if (plan.pici == 0) plan.pici = outcome.min_pici;
  if (!previous.id.empty()) {
    plan.old_preferid = previous.id;
    plan.change = previous.id != plan.best_id;
  } else {
    // Nothing marked yet: the best becomes the preferred record, in place of
    // the head unless it is the head. The same for every member's call.
    if (outcome.key != plan.best_id) plan.old_preferid = outcome.key;
    plan.change = true;
  }
  plan.log_id = ChangeId(plan.old_preferid, previous.prefertime, plan.best_id);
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
  return Document{{"_id", Value(plan.log_id)},
                  {"create_time", Value(now)},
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

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace prefer
