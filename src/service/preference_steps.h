// The steps of resolving one duplicate group, each on its own: gathering the
// group from the extract store, completing a member from "bidding", finding
// the previous preferred record, deciding what changes, and the documents the
// change writes. Preferred (preferred.h) runs them in order and does the
// writes; a tool that only wants to show what Preferred would do runs the
// same read-only steps and writes nothing. Every function here may be called
// from any thread; none of them writes to a store.
#ifndef PREFER_SERVICE_PREFERENCE_STEPS_H_
#define PREFER_SERVICE_PREFERENCE_STEPS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "common/value.h"

namespace prefer {

// Who a record is to its group: `id` its identifier text, `rid` the head it
// names (`repeat_id`, empty when absent), `key` the group key (the head for a
// duplicate, else the record itself).
struct GroupRef {
  std::string id;
  std::string rid;
  bool duplicate = false;
  std::string key;
};
GroupRef GroupRefOf(const Document& record);

// The extract documents of the group, from both extract collections at once
// (group lookups by `repeat_id`, or head lookups by `_id` for a duplicate),
// in the order the lookups finished. `status` fails when at least one lookup
// failed on a store error (its documents are missing from `docs`), with the
// first such error text.
struct Gathered {
  std::vector<Document> docs;
  Status status;
};
Gathered GatherGroup(const GroupRef& ref);

// GatherGroup with fewer round trips: per extract collection one find whose
// filter asks for the group and the head at once (`$or` of `repeat_id` and
// `_id`), the two collections searched at once. The same documents as
// GatherGroup (a head found by both parts of the filter comes once; the
// caller drops repeated members anyway); a head identifier that is not
// valid hexadecimal is reported as GatherGroup reports it.
Gathered GatherGroupCombined(const GroupRef& ref);

// Member `m` (an extract document) completed with its "bidding" fields, which
// win over m's own, a stored null included; nullopt when "bidding" has no
// such record. Failed, with the store's text, when the read failed.
Result<std::optional<Document>> CompleteMember(Document m);

// CompleteMember for many members with one read of "bidding" (`_id` `$in`
// the members' `_id` values as held): element i is member i completed, or
// nullopt when "bidding" has no such record. Failed when the read failed. No
// members: no read.
Result<std::vector<std::optional<Document>>> CompleteMembers(
    std::vector<Document> members);

// What the candidates of one call came to: the identifier list (the record
// first, then each member found in "bidding"), the best candidate, and the
// pici facts of the members found.
struct GroupOutcome {
  List ids;
  std::string best_id;
  std::int64_t best_score = 0;
  std::int64_t min_pici = 0;
  std::int64_t head_pici = 0;

  // Starts with the record alone as the best candidate.
  GroupOutcome(const std::string& id, std::int64_t score);
  // Adds member `m` (completed) with identifier text `mid` and score `score`:
  // the highest score wins, equal scores go to the greater identifier text,
  // so the choice does not depend on the order members are offered in.
  void Offer(const Document& m, const std::string& mid, std::int64_t score,
             const std::string& rid);
};

// The marked record among `ids` with the highest score (then the lowest
// `_id`): its identifier text and pici; both empty when none is marked.
struct PreviousPreferred {
  std::string id;
  std::int64_t pici = 0;
};
// Failed, with the store's text, when the lookup failed.
Result<PreviousPreferred> FindPreviousPreferred(const List& ids);

// What a call writes, decided from the outcome and the previous preferred.
struct PreferencePlan {
  bool change = false;  // mark the best record and log the change
  std::string best_id;
  std::string old_preferid;  // the previous identifier after its fallback
  std::int64_t pici = 0;     // the inherited pici after its fallbacks
  List ids;
  List demote;  // ids without the best
};
PreferencePlan PlanPreference(const GroupOutcome& outcome,
                              const PreviousPreferred& previous,
                              const std::string& rid);

// The `$set` of the mark, the preference log record, and the two demotions
// (filter, update) of a plan, with `now` in Unix seconds.
Document MarkUpdate(const PreferencePlan& plan, std::int64_t now);
Document LogRecord(const PreferencePlan& plan, std::int64_t now);
std::pair<Document, Document> DemotePreferred(const List& demote,
                                              std::int64_t now);
std::pair<Document, Document> DemoteExtractType(const List& demote);

}  // namespace prefer

#endif  // PREFER_SERVICE_PREFERENCE_STEPS_H_
