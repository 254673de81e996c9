#include "service/preference_steps.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/coercions.h"
#include "common/json_form.h"
#include "common/object_id.h"
#include "common/real_format.h"
#include "mongodb/mongodb_sim.h"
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

  // Adds what lookup `slot` found, or why it found nothing.
  void Add(std::size_t slot, Result<std::vector<Document>> docs) {
    MutexLock lock(&mu_);
    if (!docs.ok()) {
      status_.Update(Status::Unavailable(docs.status().message()));
      slots_[slot].clear();
      return;
    }
    slots_[slot] = std::move(*docs);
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

// Adds every extract document of the group (repeat_id == match) in `coll`.
void GroupLookup(const BatchContext& ctx, GatherState& state, std::size_t slot,
                 const char* coll, const List& values) {
  Value match = values.size() == 1
                    ? values.front()
                    : Value(Document{{"$in", Value(values)}});
  state.Add(slot, ctx.Extract()->Find(
                      coll, Value(Document{{"repeat_id", std::move(match)}}),
                      Value(), Value(extractSelectFields()), false, -1, -1));
}

// Adds the group head (`_id` == rid) found in `coll`.
void HeadLookup(const BatchContext& ctx, GatherState& state, std::size_t slot,
                const char* coll, const std::string& rid) {
  Result<Document> doc =
      ctx.Extract()->FindById(coll, rid, Value(extractSelectFields()));
  if (!doc.ok()) {
    state.Add(slot, doc.status());
    return;
  }
  std::vector<Document> found;
  if (!doc->empty()) found.push_back(std::move(*doc));
  state.Add(slot, std::move(found));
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

namespace {

// What a `repeat_id` value names: an array its first element.
Value NamedHead(const Value& repeat_id) {
  if (!repeat_id.is_list()) return repeat_id;
  return repeat_id.list().empty() ? Value() : repeat_id.list().front();
}

// The head text a named value gives: the lower-case hex of an identifier
// (an ObjectId, or its hex text in any letter case), else its text.
std::string HeadText(const Value& named) {
  if (named.is_object_id()) return ObjectIdHex(named.object_id());
  if (named.is_text()) {
    if (std::optional<ObjectId> id = ParseObjectId(named.text())) {
      return ObjectIdHex(*id);
    }
  }
  return ToText(named);
}

std::string UpperHex(std::string hex) {
  for (char& c : hex) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return hex;
}

// The identifier a value names as the group lookups match it: an ObjectId,
// or its hex text all in lower or all in upper case.
std::optional<ObjectId> IdentifierOf(const Value& v) {
  if (v.is_object_id()) return v.object_id();
  if (!v.is_text()) return std::nullopt;
  std::optional<ObjectId> id = ParseObjectId(v.text());
  if (!id) return std::nullopt;
  const std::string lower = ObjectIdHex(*id);
  if (v.text() != lower && v.text() != UpperHex(lower)) return std::nullopt;
  return id;
}

// The three forms in which the group lookups match identifier `id`.
List IdentifierForms(const ObjectId& id) {
  const std::string lower = ObjectIdHex(id);
  return List{Value(lower), Value(UpperHex(lower)), Value(id)};
}

std::string MatchKey(const Value& v) {
  constexpr char kTag = '\x01';
  if (std::optional<ObjectId> id = IdentifierOf(v)) {
    return std::string{kTag, 'o'} + ObjectIdHex(*id);
  }
  switch (v.kind()) {
    case Kind::kText:
      return v.text();
    case Kind::kInt32:
    case Kind::kInt64:
      return std::string{kTag, 'n'} + std::to_string(v.integer());
    case Kind::kReal: {
      const double r = v.real();
      // A whole number equals the integer of the same value.
      if (r == std::floor(r) && std::fabs(r) < 9.0e15) {
        return std::string{kTag, 'n'} +
               std::to_string(static_cast<std::int64_t>(r));
      }
      return std::string{kTag, 'n'} + RealPositional(r);
    }
    case Kind::kObjectId:
      return std::string{kTag, 'o'} + ObjectIdHex(v.object_id());
    default:
      return std::string{kTag,
                         static_cast<char>('a' + static_cast<int>(v.kind()))} +
             LogText(v);
  }
}

}  // namespace

GroupRef GroupRefOf(const Document& record) {
  GroupRef ref;
  ref.id = BsonIdToSId(record.Get("_id"));
  ref.duplicate = ToInt(record.Get("repeat")) == 1;
  if (ref.duplicate) {
    Value named = NamedHead(record.Get("repeat_id"));
    ref.rid = HeadText(named);
    ref.key = ref.rid;
    ref.match = std::move(named);
  } else {
    ref.rid = ToText(record.Get("repeat_id"));
    ref.key = ref.id;
    ref.match = Value(ref.id);
  }
  if (std::optional<ObjectId> id = IdentifierOf(ref.match)) {
    ref.match_values = IdentifierForms(*id);
  } else {
    ref.match_values = List{ref.match};
  }
  ref.match_key = MatchKey(ref.match);
  return ref;
}

std::vector<std::string> MatchKeysOf(const Value& v) {
  std::vector<std::string> keys{MatchKey(v)};
  if (v.is_list()) {
    for (const Value& e : v.list()) {
      std::string k = MatchKey(e);
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) {
        keys.push_back(std::move(k));
      }
    }
  }
  return keys;
}

Gathered GatherGroup(const BatchContext& ctx, const GroupRef& ref) {
  GatherState state;
  {
    LeafTasks lookups(ctx, 4);
    for (std::size_t c = 0; c < std::size(kExtractCollections); ++c) {
      const char* coll = kExtractCollections[c];
      if (!ref.GroupOfOne()) {
        lookups.Spawn(ref.id, [&ctx, &state, c, coll, &ref] {
          GroupLookup(ctx, state, 2 * c, coll, ref.match_values);
        });
      }
      if (ref.NamesHead()) {
        lookups.Spawn(ref.id, [&ctx, &state, c, coll, &ref] {
          HeadLookup(ctx, state, 2 * c + 1, coll, ref.rid);
        });
      }
    }
  }
  return state.Take();
}

std::vector<std::size_t> OtherMemberIndices(
    const GroupRef& ref, const std::vector<std::string>& gathered_ids) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::size_t> members;
  for (std::size_t i = 0; i < gathered_ids.size(); ++i) {
    const std::string& mid = gathered_ids[i];
    if (mid == ref.id || !seen.insert(mid).second) continue;
    members.push_back(i);
  }
  return members;
}

std::vector<Document> OtherMembers(const GroupRef& ref,
                                   std::vector<Document> gathered) {
  std::vector<std::string> ids;
  ids.reserve(gathered.size());
  for (const Document& m : gathered) ids.push_back(BsonIdToSId(m.Get("_id")));
  std::vector<Document> members;
  for (std::size_t i : OtherMemberIndices(ref, ids)) {
    members.push_back(std::move(gathered[i]));
  }
  return members;
}

Result<Document> CompleteMember(const BatchContext& ctx, Document m) {
  Result<Document> found = ctx.Main()->FindOneByField(
      kBiddingCollection, Value(Document{{"_id", m.Get("_id")}}),
      Value(biddingSelectFields()));
  if (!found.ok()) return Status::Unavailable(found.status().message());
  if (found->empty()) {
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

GroupOutcome::GroupOutcome(const GroupRef& ref, std::int64_t pici,
                           std::int64_t score)
    : key(ref.key), best_id(ref.id), best_score(score) {
  Add(Value(StringTOBsonId(ref.id)), ref.id, score, pici);
}

void GroupOutcome::Offer(const Document& m, const std::string& mid,
                         std::int64_t score) {
  Add(m.Get("_id"), mid, score, ToInt(m.Get("pici")));
}

void GroupOutcome::Offer(const Value& id, const std::string& mid,
                         std::int64_t score, std::int64_t pici) {
  Add(id, mid, score, pici);
}

void GroupOutcome::Add(const Value& id, const std::string& text,
                       std::int64_t score, std::int64_t pici) {
  if (pici > 0) {
    if (min_pici == 0 || min_pici > pici) min_pici = pici;
    if (text == key) head_pici = pici;
  }
  // The texts of the ids, kept beside them: each is formatted once.
  std::size_t at = 0;
  while (at < id_texts_.size() && ListedBefore(id_texts_[at], text, key)) ++at;
  ids.insert(ids.begin() + static_cast<std::ptrdiff_t>(at), id);
  id_texts_.insert(id_texts_.begin() + static_cast<std::ptrdiff_t>(at),
                   BsonIdToSId(id));
  if (score > best_score || (score == best_score && text > best_id)) {
    best_id = text;
    best_score = score;
  }
}

namespace {

// Which marked record is the previous preferred one: the highest stored
// score, then the lowest identifier. The store sorts by it in the designed
// lookup; ChoosePreviousPreferred applies the same order in memory.
Document PreviousPreferredSort() {
  return Document{{"prefer_score", Int32(-1)}, {"_id", Int32(1)}};
}

bool RanksBefore(const Document& a, const std::string& a_id,
                 const Document& b, const std::string& b_id) {
  const std::int64_t sa = ToInt(a.Get("prefer_score"));
  const std::int64_t sb = ToInt(b.Get("prefer_score"));
  if (sa != sb) return sa > sb;
  return a_id < b_id;
}

}  // namespace

bool StoredAsOne(const Value& v) {
  if (v.is_integer()) return v.integer() == 1;
  if (v.is_real()) return v.real() == 1.0;
  return false;
}

PreviousPreferred ChoosePreviousPreferred(const std::vector<Document>& docs) {
  const Document* best = nullptr;
  std::string best_id;
  for (const Document& d : docs) {
    if (!StoredAsOne(d.Get("isprefer"))) continue;
    std::string id = BsonIdToSId(d.Get("_id"));
    if (best == nullptr || RanksBefore(d, id, *best, best_id)) {
      best = &d;
      best_id = std::move(id);
    }
  }
  PreviousPreferred previous;
  if (best != nullptr) {
    previous.id = best_id;
    previous.pici = ToInt(best->Get("pici"));
    previous.prefertime = ToInt(best->Get("prefertime"));
  }
  return previous;
}

Result<PreviousPreferred> FindPreviousPreferred(const BatchContext& ctx,
                                                const List& ids) {
  Document filter{{"_id", InIds(ids)}, {"isprefer", Int32(1)}};
  Document fields{
      {"_id", Int32(1)}, {"pici", Int32(1)}, {"prefertime", Int32(1)}};
  Result<std::vector<Document>> found = ctx.Main()->Find(
      kBiddingCollection, Value(std::move(filter)),
      Value(PreviousPreferredSort()), Value(std::move(fields)), false, 0, 1);
  if (!found.ok()) return Status::Unavailable(found.status().message());
  // The filter matched isprefer 1 and the store chose the first by the
  // order: the choice then keeps the one it gave.
  for (Document& d : *found) d.Set("isprefer", Int32(1));
  return ChoosePreviousPreferred(*found);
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

PlanEffect ApplyPlan(
    const PreferencePlan& plan, std::int64_t now,
    const std::function<CandidateMarks&(const std::string&)>& at) {
  if (plan.change) {
    CandidateMarks& best = at(plan.best_id);
    best.preferred = best.typed = true;
    best.prefertime = now;
    if (plan.pici > 0) best.pici = plan.pici;
  }
  PlanEffect effect;
  std::vector<CandidateMarks*> demoted;
  demoted.reserve(plan.demote.size());
  for (const Value& v : plan.demote) demoted.push_back(&at(BsonIdToSId(v)));
  // DemotePreferred: isprefer 1 becomes -1, with extracttype -1.
  for (CandidateMarks* m : demoted) {
    if (!m->preferred) continue;
    effect.demoted_preferred = true;
    m->preferred = m->typed = false;
    m->prefertime = now;
  }
  // DemoteExtractType: extracttype 1 becomes -1.
  for (CandidateMarks* m : demoted) {
    if (!m->typed) continue;
    effect.demoted_typed = true;
    m->typed = false;
  }
  return effect;
}

std::int64_t NowSeconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace prefer
