// The decision core: the steps of resolving one duplicate group, each on its
// own, shared by both store modes and by the tools that show what a batch
// would do (prefer-ctl explain and diff). Who a record is to its group and
// what its `repeat_id` matches (GroupRefOf), the gather order and who is a
// member (OtherMemberIndices), completing a member from "bidding", the
// outcome (GroupOutcome), the previous preferred record, the plan, the
// documents it writes and the marks it leaves (ApplyPlan). The per-record
// mode (designed/preferred.h) gathers and writes with one store command per
// step; the set mode (chunked/range_chunk.h) and the tools gather with the
// chunk's reads (chunked/chunk_reads.h). Every function here may be called
// from any thread; none but the lookups reads a store, and none writes.
#ifndef PREFER_SERVICE_PREFERENCE_STEPS_H_
#define PREFER_SERVICE_PREFERENCE_STEPS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/value.h"
#include "service/batch_context.h"

namespace prefer {

// Who a record is to its group: `id` its identifier text, `rid` the head it
// names (empty when it names none), `key` the group key (the head for a
// duplicate, else the record itself), `match`, the value it names (the
// record's own identifier text for a record that is no duplicate), and
// `match_values`, every value the group lookup matches `repeat_id` against
// with the store's equality.
//
// An identifier is matched in each of its three forms, its lower-case hex
// text, its upper-case hex text and the ObjectId: a head's own lookup and
// every lookup of a record that names it in any of those forms find the
// same records, so every call of one group decides over the same members,
// whatever order they run in.
//
// What a duplicate's `repeat_id` names, by its form:
//   - text: when it is an identifier's hex text in any letter case, its head
//     is that record, and `rid` and `key` are its lower-case hex, as the
//     head's own identifier reads; the group is every record that names the
//     head in one of the three forms (text in mixed letter case is matched
//     as it is stored: it finds its head, and only records of the very same
//     text). Other text (spaces, a wrong length) is the group of every
//     record with that very text, and names no head that can be found: the
//     lookup by `_id` logs "_id error".
//   - an ObjectId: as its hex text: its head the record it identifies.
//   - an array: its first element, in the form it has (an array `[H]` is in
//     H's group); an empty array names no head: a group of one.
//   - a number, a truth value, a document: the group of every record whose
//     `repeat_id` the store finds equal to it (numbers equal by value); no
//     head.
//   - null reads as absent: the record is skipped before it is scored.
// `match_key` is `match` as text that is equal exactly when the group
// lookups find two values in one group: one tagged form for the three forms
// of an identifier, the text itself for other text, a tagged form for the
// others.
struct GroupRef {
  std::string id;
  std::string rid;
  bool duplicate = false;
  std::string key;
  Value match;
  List match_values;
  std::string match_key;

  // A duplicate that names no head: its group is itself alone, nothing is
  // gathered for it.
  bool GroupOfOne() const { return duplicate && rid.empty(); }
  // A duplicate that names its head: the head is looked up by `_id`.
  bool NamesHead() const { return duplicate && !rid.empty(); }
};
GroupRef GroupRefOf(const Document& record);

// The match keys (GroupRef::match_key) of the groups a stored `repeat_id`
// value `v` belongs to: its own and, for an array, each element's, each once.
std::vector<std::string> MatchKeysOf(const Value& v);

// The extract documents of the group, from both extract collections of
// `ctx`'s extract store at once (group lookups by `repeat_id`, or head
// lookups by `_id` for a duplicate): those of "result_20220219" first, then
// those of "result_20220218", each lookup's documents in the order the store
// gave them, whichever lookup finished first. `status` fails when at least
// one lookup failed on a store error (its documents are missing from
// `docs`), with the first such error text.
struct Gathered {
  std::vector<Document> docs;
  Status status;
};
Gathered GatherGroup(const BatchContext& ctx, const GroupRef& ref);

// The gathered members to process: every one but the record itself, each
// once, from its first copy in `gathered`. With GatherGroup's order that is
// the copy of the first extract collection that has one, the same copy the
// batch completes a record from.
std::vector<Document> OtherMembers(const GroupRef& ref,
                                   std::vector<Document> gathered);
// The same rule over the gathered documents' identifier texts: the indices
// of the members to process.
std::vector<std::size_t> OtherMemberIndices(
    const GroupRef& ref, const std::vector<std::string>& gathered_ids);

// Member `m` (an extract document) completed as the batch completes a record
// (FillFromExtraction): its "bidding" fields in `ctx`'s main store, with m's
// values where "bidding" holds none. Not found when "bidding" has no such
// record; unavailable, with the store's text, when the read failed.
Result<Document> CompleteMember(const BatchContext& ctx, Document m);

// What the candidates of a group came to: the identifier list, the best
// candidate, and the pici facts. Every property is a function of the set of
// candidates offered, never of the order they were offered in or of which
// member called: every call for a group reaches the same outcome.
struct GroupOutcome {
  // The group key (the head's identifier text; empty for a duplicate without
  // `repeat_id`).
  std::string key;
  // The candidates' identifiers: the head's first when it is a candidate,
  // then the others in identifier order.
  List ids;
  std::string best_id;
  std::int64_t best_score = 0;
  // The smallest positive pici among the candidates; 0 when none has one.
  std::int64_t min_pici = 0;
  // The positive pici of the head when it is a candidate; else 0.
  std::int64_t head_pici = 0;

  // Starts with `record` (the calling record, merged, with its `pici` as
  // read from "bidding") alone, scored `score`.
  GroupOutcome(const GroupRef& ref, const Document& record, std::int64_t score);
  // The same from the record's `pici` alone.
  GroupOutcome(const GroupRef& ref, std::int64_t pici, std::int64_t score);
  // Adds member `m` (completed) with identifier text `mid` and score `score`:
  // the highest score wins, equal scores go to the greater identifier text.
  void Offer(const Document& m, const std::string& mid, std::int64_t score);
  // The same from the member's `_id` and `pici` alone.
  void Offer(const Value& id, const std::string& mid, std::int64_t score,
             std::int64_t pici);

 private:
  void Add(const Value& id, const std::string& text, std::int64_t score,
           std::int64_t pici);
  // The text of each of `ids`, in the same order.
  std::vector<std::string> id_texts_;
};

// The marked record among `ids` with the highest score (then the lowest
// `_id`): its identifier text, pici and prefertime; empty and 0 when none is
// marked.
struct PreviousPreferred {
  std::string id;
  std::int64_t pici = 0;
  std::int64_t prefertime = 0;
};
// Whether a stored value equals 1 as the store compares numbers: what a
// filter `{isprefer: 1}` matches.
bool StoredAsOne(const Value& v);
// The choice among `docs` (records with `_id`, isprefer, prefer_score, pici
// and prefertime): the ones with isprefer 1, in that order. Every mode and
// tool chooses through it.
PreviousPreferred ChoosePreviousPreferred(const std::vector<Document>& docs);
// The designed lookup: one find in `ctx`'s main store that lets the store
// sort by the same order and return the first. Unavailable, with the store's
// text, when the lookup failed.
Result<PreviousPreferred> FindPreviousPreferred(const BatchContext& ctx,
                                                const List& ids);

// What a call writes, decided from the outcome and the previous preferred.
// When a member is marked already, the preferred record changes only when
// the best is another one. When none is, the best is marked; the head counts
// as the one it replaces (`old_preferid`) unless the best is the head itself.
struct PreferencePlan {
  bool change = false;  // mark the best record and log the change
  std::string best_id;
  std::string old_preferid;  // the previous identifier after its fallback
  std::int64_t pici = 0;     // the inherited pici after its fallbacks
  List ids;
  List demote;  // ids without the best
  // The log record's `_id`, derived from the change itself (the previous
  // preferred record and its mark time, the new one): the change processed
  // again after a failure finds its log record written and writes no second.
  ObjectId log_id;
};
PreferencePlan PlanPreference(const GroupOutcome& outcome,
                              const PreviousPreferred& previous);

// The `$set` of the mark, the preference log record (under the plan's
// `log_id`), and the two demotions (filter, update) of a plan, with `now` in
// Unix seconds.
Document MarkUpdate(const PreferencePlan& plan, std::int64_t now);
Document LogRecord(const PreferencePlan& plan, std::int64_t now);
std::pair<Document, Document> DemotePreferred(const List& demote,
                                              std::int64_t now);
std::pair<Document, Document> DemoteExtractType(const List& demote);
// What is known of a candidate's marks where the decisions are made in
// memory (the set mode's chunk): as read from "bidding", then as each plan
// leaves them.
struct CandidateMarks {
  bool preferred = false;  // isprefer 1
  bool typed = false;      // extracttype 1
  std::int64_t prefertime = 0;
  std::int64_t pici = 0;
  std::int64_t score = 0;
};
// Which of a plan's two demotions changed a record: one that changes none
// need not be sent.
struct PlanEffect {
  bool demoted_preferred = false;
  bool demoted_typed = false;
};
// The marks `plan`'s writes at `now` leave, applied to the marks `at` gives
// for an identifier text, as the store applies them: the mark (when the plan
// changes the preferred record), then DemotePreferred, then
// DemoteExtractType over the plan's `demote`.
PlanEffect ApplyPlan(
    const PreferencePlan& plan, std::int64_t now,
    const std::function<CandidateMarks&(const std::string&)>& at);

// The `now` those are written with: the current Unix time in seconds.
std::int64_t NowSeconds();

}  // namespace prefer

#endif  // PREFER_SERVICE_PREFERENCE_STEPS_H_
