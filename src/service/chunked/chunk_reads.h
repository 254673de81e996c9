// The reads of one chunk of a range, made as sets (a few commands for the
// whole chunk), and what they found: the gather step of every caller that
// resolves records a chunk at a time. The node's set mode (range_chunk.h)
// decides from them and writes; prefer-ctl explain and diff decide from the
// same reads and write nothing. The reads, in order:
//   1. ReadExtractions: the chunk's extraction results, one `_id` `$in` per
//      extract collection (the second only for the records the first lacks);
//      each record merged as the batch merges it (MergeWithExtraction);
//   2. ReadGroups: every duplicate group the given records resolve, one find
//      per extract collection (`repeat_id` `$in` the values the groups match,
//      `_id` `$in` the heads), each document in every group whose equality
//      match finds it (MatchKeysOf), each call's member list by
//      OtherMemberIndices, and
//   3. the members that are no record of the chunk, one `_id` `$in` on
//      "bidding", each completed from its first extraction copy
//      (FillFromExtraction);
//   4. ReadMarked: the marked candidates (isprefer 1 or extracttype 1).
// A failed read fails the step; nothing is retried here. Reads only, from the
// stores of the context given; one object per chunk, used on one thread.
#ifndef PREFER_SERVICE_CHUNKED_CHUNK_READS_H_
#define PREFER_SERVICE_CHUNKED_CHUNK_READS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "service/batch_context.h"
#include "service/collections.h"
#include "service/preference_steps.h"
#include "service/record_merge.h"

namespace prefer {

// A candidate's number among the chunk's candidates (ChunkReads::Candidate);
// kNoCandidate for a member "bidding" has no record of.
inline constexpr std::size_t kNoCandidate = static_cast<std::size_t>(-1);

// A record identifier as a map key: its 12 bytes when it is an ObjectId or
// an ObjectId's own (lower-case hex) text, else its text. Two keys are equal
// exactly when the identifiers' texts are.
struct IdKey {
  ObjectId oid;
  std::string text;  // empty for an ObjectId
  bool is_oid = false;
  friend bool operator==(const IdKey&, const IdKey&) = default;
};
struct IdKeyHash {
  std::size_t operator()(const IdKey& k) const;
};
IdKey IdKeyOf(const Value& id);
IdKey IdKeyOfText(const std::string& text);

// A member of a resolution's group: identifier text, its key and its
// candidate.
struct ChunkMember {
  std::string id;
  IdKey key;  // of `id`
  std::size_t candidate = kNoCandidate;
};

// One resolution of a duplicate group: the record of the chunk whose group
// it decides, the group, the record's own candidate, and the other members,
// in OtherMembers' order.
struct GroupResolution {
  std::size_t record = 0;
  GroupRef ref;
  std::size_t own = kNoCandidate;
  std::vector<ChunkMember> members;
};

class ChunkReads {
 public:
  // `records`: read from "bidding" with biddingSelectFields, in `_id` order.
  // The reads go to `ctx`'s stores; `ctx` must outlive the object.
  ChunkReads(const BatchContext& ctx, std::vector<Document> records);

  // Read 1. Afterwards merged(i) is record i merged (its outcome kScored, or
  // the skip), and a merged record is candidate RecordCandidate(i): the
  // merged record itself, not a copy (scoring it scores the merged record).
  Status ReadExtractions();
  std::size_t size() const { return merged_.size(); }
  const MergedRecord& merged(std::size_t i) const { return merged_[i]; }
  std::size_t RecordCandidate(std::size_t i) const {
    return record_candidates_[i];
  }

  // Reads 2 and 3 for the records `resolving` (indices of merged records whose
  // group is resolved, in the order they resolve it). A head identifier that
  // is no identifier text is logged as the lookup by `_id` logs it.
  Status ReadGroups(const std::vector<std::size_t>& resolving);
  const std::vector<GroupResolution>& resolutions() const {
    return resolutions_;
  }

  // Every candidate (the merged records, then the members found), each once,
  // numbered 0 to candidate_count() - 1 in the order first met; and the
  // completed document of one. A record's two copies are two candidates.
  std::size_t candidate_count() const { return candidates_.size(); }
  const Document& Candidate(std::size_t n) const { return *candidates_[n]; }
  Document& Candidate(std::size_t n) { return *candidates_[n]; }

  // Read 4: the records among `ids` marked now (isprefer 1 or extracttype
  // 1), with `_id`, isprefer, extracttype, pici, prefertime and
  // prefer_score. No ids: no read.
  Result<std::vector<Document>> ReadMarked(const List& ids);

  // Store commands sent so far.
  std::int64_t commands() const { return commands_; }

 private:
  static constexpr std::size_t kCollections = std::size(kExtractCollections);
  using ById = std::unordered_map<IdKey, Document, IdKeyHash>;

  // The candidate of `id`'s copy in extract collection `coll`, added as
  // `doc` when there is none yet; its number.
  std::size_t AddCandidate(const IdKey& id, std::size_t coll, Document* doc);
  std::size_t FindCandidate(const IdKey& id, std::size_t coll) const;
  // The steps of ReadGroups: the groups' and heads' extract documents; each
  // call's members (returning, per member, the extract collection of its
  // copy); the members' "bidding" records that are no record of the chunk;
  // each member completed into a candidate.
  Status ReadGroupDocs();
  std::vector<std::vector<std::size_t>> ListMembers();
  Result<ById> ReadMemberRecords(
      const std::vector<std::vector<std::size_t>>& colls);
  void CompleteMembers(const std::vector<std::vector<std::size_t>>& colls,
                       const ById& members);

  const BatchContext& ctx_;

  std::vector<Document> raw_records_;  // as read, until merged
  ById raw_;                           // the chunk's records as read
  std::vector<MergedRecord> merged_;  // reserved: candidates point into it
  std::vector<std::size_t> record_candidates_;
  std::array<ById, kCollections> extract_;
  std::array<std::map<std::string, std::vector<std::string>>, kCollections>
      group_docs_;
  std::array<std::set<std::string>, kCollections> heads_;
  std::vector<GroupResolution> resolutions_;
  // Per extract collection, the candidate of each identifier's copy.
  std::array<std::unordered_map<IdKey, std::size_t, IdKeyHash>, kCollections>
      candidate_of_;
  std::vector<Document*> candidates_;
  std::deque<Document> member_docs_;  // the members completed
  std::int64_t commands_ = 0;
};

}  // namespace prefer

#endif  // PREFER_SERVICE_CHUNKED_CHUNK_READS_H_
