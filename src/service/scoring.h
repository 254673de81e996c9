// Quality scoring of one record: Scoring computes the score (base 100, raised
// or lowered by the rule tables, the site tables and the agreement with the
// AI extraction) and logs every contribution; MakeScore also stores it as
// prefer_score. Both read the process-wide tables without locks and may run
// on many workers at once; each writes only the record it is given.
#ifndef PREFER_SERVICE_SCORING_H_
#define PREFER_SERVICE_SCORING_H_

#include <cstdint>
#include <string_view>

#include "common/value.h"
#include "entity/rule.h"
#include "service/batch_context.h"

namespace prefer {

// The score of `record` (a bidding record merged with its extraction result).
// Writes one log line per contribution; changes neither record nor store.
std::int64_t Scoring(const BatchContext& ctx, const Document& record);

// Scoring, then the log line ("标讯", id, "分数", score), prefer_score set on
// `record` and stored on bidding by `_id` in the main store. Returns the score
// whatever the store update did; `stored`, when given, tells whether the
// update succeeded (the store has logged its failure).
std::int64_t MakeScore(const BatchContext& ctx, Document& record,
                       bool* stored = nullptr);

// MakeScore without the store update, for callers that send the update
// together with others (ScoreUpdate): Scoring, the log line and prefer_score
// set on `record`.
std::int64_t ScoreInMemory(const BatchContext& ctx, Document& record);

// The `$set` of prefer_score that MakeScore sends for `score`.
Document ScoreUpdate(std::int64_t score);

// Stores `score` as prefer_score of the "bidding" record with `_id` value
// `id` (one update by `_id` in the main store); false when it was not stored
// (the store has logged why).
bool StoreScore(const Value& id, std::int64_t score);

// One rule on one record: the points it earns (0 when it does not fire), with
// its log lines. `id` is the record's identifier text.
std::int64_t EvalRule(const Document& record, std::string_view id,
                      std::string_view field, const Rule& rule);

}  // namespace prefer

#endif  // PREFER_SERVICE_SCORING_H_
