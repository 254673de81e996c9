// The read-only first half of a batch worker: a "bidding" record completed
// from its extraction result, the reason the batch skips it, or the store
// error that kept it from being looked up. The batch driver runs it before
// scoring; tools that show what a batch would do run the same. Reads the
// extract store only; any thread.
#ifndef PREFER_SERVICE_RECORD_MERGE_H_
#define PREFER_SERVICE_RECORD_MERGE_H_

#include <string>
#include <utility>

#include "common/status.h"
#include "common/value.h"
#include "service/batch_context.h"
#include "service/record_outcome.h"

namespace prefer {

// The extraction result, in `ctx`'s extract store, of the record with `_id`
// value `id`: from "result_20220219" when that has a document with at least
// one field, else whatever "result_20220218" gives; not found when neither
// has one. A lookup that failed is unavailable, not "not found": the step
// then fails, since the record may well have an extraction result.
Result<Document> FindExtraction(const BatchContext& ctx, const Value& id);

struct MergedRecord {
  // The record with the extraction's fields where it holds no value; when
  // the record is skipped or failed, the record as read.
  Document record;
  // kScored when the record is to be scored; else the skip (kNoExtraction,
  // kDataging, kRepeatWithoutId) or kFailed.
  RecordOutcome outcome = RecordOutcome::kScored;
  // The log word of the skip ("抽取表中没有找到数据",
  // "抽取表中dataging是1跳过", "repeat=1并且repeat_id不存在，过滤掉"); empty
  // otherwise.
  std::string skip;
  // Failed, with the store's error text, when the outcome is kFailed.
  Status status;
};

// `record` (read from "bidding" with biddingSelectFields) as the batch merges
// it from `ctx`'s extract store, or why the batch skips it, or why it could
// not be looked up.
MergedRecord MergeRecord(const BatchContext& ctx, Document record);

// MergeRecord with the extraction result already looked up: `found` as
// FindExtraction gives it. The one place that decides what a record's
// extraction result makes of it, whoever looked it up (one record at a time,
// or a chunk of records at once).
MergedRecord MergeWithExtraction(Document record, Result<Document> found);

// The one way a "bidding" record is completed from its extraction result,
// whoever scores it (the batch for its own record, the preference step for a
// group member): every field the record holds a value under (present and not
// null) keeps the record's value; every other field of the extraction is
// taken from it. A record's score is then the same whichever call computes it.
void FillFromExtraction(Document& record, Document extraction);

}  // namespace prefer

#endif  // PREFER_SERVICE_RECORD_MERGE_H_
