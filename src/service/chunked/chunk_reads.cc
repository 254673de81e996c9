/*
 * Gathers a chunk's documents with a few large finds and joins them in memory into numbered
 * candidates. ReadExtractions must come first: it fills the maps by which ReadGroups recognises
 * members that are already in the chunk. ReadGroups then passes its resolutions through four
 * steps, with a parallel table naming the collection of each member's copy. Candidates are raw
 * pointers into merged_ and member_docs_, so the elements of both must keep their addresses. A
 * failed find ends its step at once and leaves what was gathered so far in place.
 */
#include "service/chunked/chunk_reads.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>

#include "common/object_id.h"
#include "mongodb/mongodb_sim.h"
#include "platform/log.h"
#include "service/tables.h"

namespace prefer {
namespace {

Value Int32(std::int32_t n) { return Value(n); }
Value InList(List ids) { return Value(Document{{"$in", Value(std::move(ids))}}); }

// A read of many documents in one reply; failed with the store's text.
Result<std::vector<Document>> ReadMany(MongodbSim& store, const char* coll,
                                       Document filter, const Document& fields,
                                       std::size_t expected,
                                       std::int64_t& commands) {
  // Counted before the find, so a failed command counts too.
  ++commands;
  Result<std::vector<Document>> docs =
      store.Find(coll, Value(std::move(filter)), Value(), Value(fields), false,
                 -1, -1,
                 // One more than expected: the first reply then holds them
                 // all and closes the cursor, with no getMore to learn it.
                 static_cast<std::int64_t>(expected + 1));
  if (!docs.ok()) {
    const std::string& why = docs.status().message();
    return Status::Unavailable(std::string(coll) + ": " +
                               (why.empty() ? "the read failed" : why));
  }
  return docs;
}

}  // namespace

std::size_t IdKeyHash::operator()(const IdKey& k) const {
  if (!k.is_oid) return std::hash<std::string>()(k.text);
  // The bytes are a time, a random value and a counter: the last eight vary
  // most between records.
  std::uint64_t h = 0;
  // Bytes 4 to 11 fill the 64 bits exactly, with byte 11 lowest. Multiplying by an odd constant
  // spreads the low bits upwards without merging two values. Identifiers that differ only in bytes
  // 0 to 3 collide, and the key's equality, which compares the whole identifier, tells them apart.
  for (std::size_t i = 4; i < 12; ++i) h = (h << 8) | k.oid.bytes[i];
  return static_cast<std::size_t>(h * 0x9e3779b97f4a7c15ULL);
}

// Lets identifiers held as text meet documents keyed by a binary `_id` in the same map. For an
// ObjectId the text field must stay empty, because the defaulted equality compares every field.
IdKey IdKeyOfText(const std::string& text) {
  IdKey key;
  // An ObjectId's own text is its lower-case hex: other text (upper case
  // included) is another identifier.
  const bool own_text =
      text.size() == 24 &&
      std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      });
  std::optional<ObjectId> id;
  if (own_text) id = ParseObjectId(text);
  if (id) {
    key.oid = *id;
    key.is_oid = true;
  } else {
    key.text = text;
  }
  return key;
}

IdKey IdKeyOf(const Value& id) {
  // An `_id` of another type is keyed by its text, so one whose text is 24 lower-case hex digits
  // gets the same key as that ObjectId.
  if (!id.is_object_id()) return IdKeyOfText(BsonIdToSId(id));
  IdKey key;
  key.oid = id.object_id();
  key.is_oid = true;
  return key;
}

ChunkReads::ChunkReads(const BatchContext& ctx, std::vector<Document> records)
    : ctx_(ctx), raw_records_(std::move(records)) {}

std::size_t ChunkReads::FindCandidate(const IdKey& id, std::size_t coll) const {
  auto it = candidate_of_[coll].find(id);
  return it == candidate_of_[coll].end() ? kNoCandidate : it->second;
}

std::size_t ChunkReads::AddCandidate(const IdKey& id, std::size_t coll,
                                     Document* doc) {
  // The new number is the size before the push: with three candidates held, the next becomes 3.
  // When the copy already has a candidate, `doc` is ignored and the old number returned. `doc` is
  // kept as a pointer, so it must stay where it is.
  auto [it, added] = candidate_of_[coll].try_emplace(id, candidates_.size());
  if (added) candidates_.push_back(doc);
  return it->second;
}

Status ChunkReads::ReadExtractions() {
  const std::size_t n = raw_records_.size();
  List missing;
  missing.reserve(n);
  for (const Document& r : raw_records_) missing.push_back(r.Get("_id"));
  std::array<ById, kCollections> found;
  // Each round asks only for what is still missing: of 5 records, if the first collection holds 3,
  // the second is asked for 2. A record is therefore found in one collection at most, the earliest
  // that has it.
  for (std::size_t c = 0; c < kCollections && !missing.empty(); ++c) {
    auto docs = ReadMany(*ctx_.Extract(), kExtractCollections[c],
                         Document{{"_id", InList(missing)}},
                         extractSelectFields(), missing.size(), commands_);
    if (!docs.ok()) return docs.status();
    found[c].reserve(docs->size());
    for (Document& d : *docs) {
      IdKey id = IdKeyOf(d.Get("_id"));
      found[c].emplace(std::move(id), std::move(d));
    }
    List rest;
    for (Value& v : missing) {
      if (!found[c].count(IdKeyOf(v))) rest.push_back(std::move(v));
    }
    missing = std::move(rest);
  }
  // Room for all n records is made before any pointer is taken; a reallocation during the loop
  // below would leave the earlier candidates dangling.
  merged_.reserve(n);
  record_candidates_.assign(n, kNoCandidate);
  raw_.reserve(n);
  for (std::size_t c = 0; c < kCollections; ++c) candidate_of_[c].reserve(n);
  candidates_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const IdKey id = IdKeyOf(raw_records_[i].Get("_id"));
    // Copied before the merge moves the record away: CompleteMembers needs the unmerged form to
    // complete a copy from another collection.
    raw_.emplace(id, raw_records_[i]);
    std::optional<std::size_t> coll;
    // Stays NotFound when no collection had the record, and the merge receives that status in
    // place of a document.
    Result<Document> extraction = Status::NotFound("no extraction result");
    for (std::size_t c = 0; c < kCollections && !coll; ++c) {
      auto it = found[c].find(id);
      if (it == found[c].end()) continue;
      coll = c;
      extraction = std::move(it->second);
    }
    merged_.push_back(
        MergeWithExtraction(std::move(raw_records_[i]), std::move(extraction)));
    // A skipped record keeps kNoCandidate. Past this line `coll` is read unchecked, so kScored
    // must imply that an extraction was found.
    if (merged_.back().outcome != RecordOutcome::kScored) continue;
    record_candidates_[i] = AddCandidate(id, *coll, &merged_.back().record);
  }
  raw_records_.clear();
  return Status::Ok();
}

Status ChunkReads::ReadGroups(const std::vector<std::size_t>& resolving) {
  for (std::size_t i : resolving) {
    GroupResolution call;
    call.record = i;
    call.ref = GroupRefOf(merged_[i].record);
    call.own = record_candidates_[i];
    resolutions_.push_back(std::move(call));
  }
  // When the records are all groups of one, this and the steps after it pass through without
  // sending a command.
  Status read = ReadGroupDocs();
  if (!read.ok()) return read;
  std::vector<std::vector<std::size_t>> colls = ListMembers();
  Result<ById> members = ReadMemberRecords(colls);
  if (!members.ok()) return members.status();
  CompleteMembers(colls, *members);
  return Status::Ok();
}

Status ChunkReads::ReadGroupDocs() {
  // The extract documents of every group a call names, and of every head.
  std::set<std::string> keys;
  List match_list, heads;
  std::set<std::string> head_texts;
  for (const GroupResolution& r : resolutions_) {
    if (r.ref.GroupOfOne()) continue;
    // Records of the same group share a match key, so its values are sent once. The set also
    // serves below to sort the documents found into the groups asked for.
    if (keys.insert(r.ref.match_key).second) {
      for (const Value& v : r.ref.match_values) match_list.push_back(v);
    }
    if (!r.ref.duplicate) continue;
    std::optional<ObjectId> head = ParseObjectId(r.ref.rid);
    if (!head) {
      // The per-record path looks it up by `_id` and finds nothing.
      Log({"_id error", IdTextProblem(r.ref.rid)});
      continue;
    }
    if (head_texts.insert(r.ref.rid).second) heads.push_back(Value(*head));
  }
  if (match_list.empty()) return Status::Ok();
  // An estimate of four documents per match value plus the heads: 10 values and 2 heads give 42.
  // It only sizes the first reply, so a larger result costs further replies, not documents.
  const std::size_t expected = match_list.size() * 4 + heads.size();
  // Both collections get the full question, unlike in ReadExtractions, because a record's copies
  // in different collections are separate candidates.
  for (std::size_t c = 0; c < kCollections; ++c) {
    List either{Value(Document{{"repeat_id", InList(match_list)}})};
    if (!heads.empty()) {
      either.push_back(Value(Document{{"_id", InList(heads)}}));
    }
    auto docs = ReadMany(*ctx_.Extract(), kExtractCollections[c],
                         Document{{"$or", Value(std::move(either))}},
                         extractSelectFields(), expected, commands_);
    if (!docs.ok()) return docs.status();
    extract_[c].reserve(docs->size());
    for (Document& d : *docs) {
      std::string id = BsonIdToSId(d.Get("_id"));
      // In every group whose lookup by equality finds it.
      for (const std::string& k : MatchKeysOf(d.Get("repeat_id"))) {
        // A document may match several groups, or come back only as a head with a repeat_id nobody
        // asked for; keys outside the set are dropped.
        if (keys.count(k)) group_docs_[c][k].push_back(id);
      }
      if (head_texts.count(id)) heads_[c].insert(id);
      extract_[c].emplace(IdKeyOf(d.Get("_id")), std::move(d));
    }
  }
  return Status::Ok();
}

std::vector<std::vector<std::size_t>> ChunkReads::ListMembers() {
  // Each call's members as the per-record path lists them: its gathered
  // documents in GatherGroup's order (per collection the group, then the
  // head), through the same rule. Per member, the collection of its copy.
  std::vector<std::vector<std::size_t>> colls(resolutions_.size());
  for (std::size_t k = 0; k < resolutions_.size(); ++k) {
    GroupResolution& r = resolutions_[k];
    if (r.ref.GroupOfOne()) continue;
    // `gathered` and `from` grow in step, so an index returned by the member rule picks both the
    // identifier and its collection. A head that also matches by repeat_id is gathered twice.
    std::vector<std::string> gathered;
    std::vector<std::size_t> from;
    for (std::size_t c = 0; c < kCollections; ++c) {
      auto group = group_docs_[c].find(r.ref.match_key);
      if (group != group_docs_[c].end()) {
        for (const std::string& id : group->second) {
          gathered.push_back(id);
          from.push_back(c);
        }
      }
      if (r.ref.duplicate && heads_[c].count(r.ref.rid)) {
        gathered.push_back(r.ref.rid);
        from.push_back(c);
      }
    }
    for (std::size_t at : OtherMemberIndices(r.ref, gathered)) {
      IdKey key = IdKeyOfText(gathered[at]);
      // The candidate is left open until CompleteMembers. The two pushes keep colls[k][j]
      // describing members[j], which both later steps rely on.
      r.members.push_back({gathered[at], std::move(key), kNoCandidate});
      colls[k].push_back(from[at]);
    }
  }
  return colls;
}

Result<ChunkReads::ById> ChunkReads::ReadMemberRecords(
    const std::vector<std::vector<std::size_t>>& colls) {
  // The members that are no record of the chunk, read in one find.
  List wanted;
  std::unordered_set<IdKey, IdKeyHash> asked;
  for (std::size_t k = 0; k < resolutions_.size(); ++k) {
    for (std::size_t j = 0; j < resolutions_[k].members.size(); ++j) {
      const IdKey& id = resolutions_[k].members[j].key;
      // raw_ holds the chunk's skipped records too, so those are not read again either.
      if (raw_.count(id)) continue;
      // The `_id` is sent as stored, not as text, since `$in` does not match a string to an
      // ObjectId. at() finds the entry because each gathered identifier came from a document kept
      // in that same map.
      const Value& stored = extract_[colls[k][j]].at(id).Get("_id");
      // A member of several groups, or with a copy in both collections, is asked for once.
      if (asked.insert(id).second) wanted.push_back(stored);
    }
  }
  ById members;
  if (wanted.empty()) return members;
  // Taken beforehand because `wanted` is moved from within the call's arguments, whose order of
  // evaluation is not fixed.
  const std::size_t n = wanted.size();
  auto docs = ReadMany(*ctx_.Main(), kBiddingCollection,
                       Document{{"_id", InList(std::move(wanted))}},
                       biddingSelectFields(), n, commands_);
  if (!docs.ok()) return docs.status();
  members.reserve(docs->size());
  for (Document& d : *docs) {
    IdKey id = IdKeyOf(d.Get("_id"));
    members.emplace(std::move(id), std::move(d));
  }
  return members;
}

void ChunkReads::CompleteMembers(
    const std::vector<std::vector<std::size_t>>& colls, const ById& members) {
  for (std::size_t k = 0; k < resolutions_.size(); ++k) {
    for (std::size_t j = 0; j < resolutions_[k].members.size(); ++j) {
      ChunkMember& m = resolutions_[k].members[j];
      const std::size_t c = colls[k][j];
      const IdKey& id = m.key;
      // Reuses the chunk's own merged record, or a member completed for an earlier group. If two
      // groups list the same copy, the first completes it as, say, candidate 7 and the second
      // finds 7. Without this check the second would fill from an extraction already moved away.
      m.candidate = FindCandidate(id, c);
      if (m.candidate != kNoCandidate) continue;
      const Document* bidding = nullptr;
      // A record of the chunk gets here when this copy is not the one it was merged with, or when
      // its merge was a skip.
      if (auto own = raw_.find(id); own != raw_.end()) {
        bidding = &own->second;
      } else if (auto read = members.find(id); read != members.end()) {
        bidding = &read->second;
      }
      // The member stays in the list with kNoCandidate, so users of the list must check before
      // looking up its document.
      if (bidding == nullptr) continue;  // no candidate
      // A deque does not move its elements when it grows at the end, so the pointers handed to
      // AddCandidate stay valid.
      Document& completed = member_docs_.emplace_back(*bidding);
      // Each copy completes one candidate: it is needed no more.
      FillFromExtraction(completed, std::move(extract_[c].at(id)));
      m.candidate = AddCandidate(id, c, &completed);
    }
  }
}

// Unmarked identifiers are simply absent from the result and no sort is requested, so callers must
// match by `_id`, not by position.
Result<std::vector<Document>> ChunkReads::ReadMarked(const List& ids) {
  if (ids.empty()) return std::vector<Document>();
  List either{Value(Document{{"isprefer", Int32(1)}}),
              Value(Document{{"extracttype", Int32(1)}})};
  Document fields{{"_id", Int32(1)},         {"isprefer", Int32(1)},
                  {"extracttype", Int32(1)}, {"pici", Int32(1)},
                  {"prefertime", Int32(1)},  {"prefer_score", Int32(1)}};
  return ReadMany(*ctx_.Main(), kBiddingCollection,
                  Document{{"_id", InList(ids)}, {"$or", Value(std::move(either))}},
                  fields, ids.size(), commands_);
}

}  // namespace prefer
