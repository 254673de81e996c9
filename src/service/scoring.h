// Quality scoring of one record: Scoring computes the score (base 100, raised
// or lowered by the rule tables of the batch context, the site tables and the
// agreement with the AI extraction) and logs every contribution; MakeScore
// also stores it as prefer_score. Both read the tables without locks and may
// run on many workers at once; each writes only the record it is given.
#ifndef PREFER_SERVICE_SCORING_H_
#define PREFER_SERVICE_SCORING_H_

#include <cstdint>
#include <vector>

#include "common/value.h"
#include "service/batch_context.h"

namespace prefer {

// The score of `record` (a bidding record merged with its extraction result).
// Writes one log line per contribution ("<id> <what...> <points>"); changes
// neither record nor store.
std::int64_t Scoring(const BatchContext& ctx, const Document& record);

// One contribution to a score: the words of its log line between the
// record's identifier and the points, and the points (a site check may
// contribute 0).
struct ScoreContribution {
  std::vector<Value> what;
  std::int64_t points = 0;
};
struct ScoreDetail {
  std::int64_t score = 0;
  // In the order of their log lines.
  std::vector<ScoreContribution> contributions;
};
// Scoring, also giving every contribution as data (the same log lines are
// written).
ScoreDetail ScoreWithContributions(const BatchContext& ctx,
                                   const Document& record);

// Scoring, then the log line ("标讯", id, "分数", score), prefer_score set on
// `record` and stored on bidding by `_id` in the main store. Returns the score
// whatever the store update did (the store logs its own failure; callers that
// must know use ScoreInMemory and StoreScore).
std::int64_t MakeScore(const BatchContext& ctx, Document& record);

// MakeScore without the store update, for callers that send the update
// together with others (ScoreUpdate): Scoring, the log line and prefer_score
// set on `record`.
std::int64_t ScoreInMemory(const BatchContext& ctx, Document& record);

// The `$set` of prefer_score that MakeScore sends for `score`.
Document ScoreUpdate(std::int64_t score);

// Stores `score` as prefer_score of the "bidding" record with `_id` value
// `id` (one update by `_id` in the batch's main store); false when it was
// not stored (there is no main store, or the store has logged why).
bool StoreScore(const BatchContext& ctx, const Value& id, std::int64_t score);

}  // namespace prefer

#endif  // PREFER_SERVICE_SCORING_H_
