/*
 * Looks a record up in two extraction collections in turn, then decides whether it is skipped,
 * failed or completed. The lookup's status drives the choice: not found skips, any other error
 * fails, and only a found document has its flags examined. The record is handed back in every
 * case.
 */
#include "service/record_merge.h"

#include <utility>

#include "common/coercions.h"
#include "mongodb/mongodb_sim.h"
#include "service/collections.h"
#include "service/tables.h"

namespace prefer {

Result<Document> FindExtraction(const BatchContext& ctx, const Value& id) {
  MongodbSim* const store = ctx.Extract();
  Value filter(Document{{"_id", id}});
  Value fields(extractSelectFields());
  const std::string first_coll = kExtractCollections[0];
  Result<Document> first = store->FindOneByField(first_coll, filter, fields);
  // An error ends the lookup here: going on could return the second collection's document although
  // the first, which takes precedence, holds one too.
  if (!first.ok()) {
    return Status::Unavailable(first_coll + ": " + first.status().message());
  }
  if (!first->empty()) return std::move(*first);
  const std::string second_coll = kExtractCollections[1];
  Result<Document> second = store->FindOneByField(second_coll, filter, fields);
  if (!second.ok()) {
    return Status::Unavailable(second_coll + ": " +
                               second.status().message());
  }
  if (second->empty()) {
    return Status::NotFound("no extraction result");
  }
  return std::move(*second);
}

MergedRecord MergeRecord(const BatchContext& ctx, Document record) {
  // The lookup must finish before `record` is moved on the next line, as it reads `_id` from it.
  Result<Document> found = FindExtraction(ctx, record.Get("_id"));
  return MergeWithExtraction(std::move(record), std::move(found));
}

MergedRecord MergeWithExtraction(Document record, Result<Document> found) {
  MergedRecord out;
  Document extraction = found.ok() ? std::move(*found) : Document();
  // The order decides the reported reason: an extraction with dataging 1 and repeat 1 without
  // repeat_id counts as kDataging.
  if (found.status().IsNotFound()) {
    out.outcome = RecordOutcome::kNoExtraction;
    out.skip = "抽取表中没有找到数据";
  } else if (!found.ok()) {
    out.outcome = RecordOutcome::kFailed;
    out.status = found.status();
  } else if (ToInt(extraction.Get("dataging")) == 1) {
    out.outcome = RecordOutcome::kDataging;
    out.skip = "抽取表中dataging是1跳过";
  } else if (ToInt(extraction.Get("repeat")) == 1 &&
             ToText(extraction.Get("repeat_id")).empty()) {
    out.outcome = RecordOutcome::kRepeatWithoutId;
    out.skip = "repeat=1并且repeat_id不存在，过滤掉";
  } else {
    FillFromExtraction(record, std::move(extraction));
  }
  out.record = std::move(record);
  return out;
}

void FillFromExtraction(Document& record, Document extraction) {
  for (auto& [name, value] : extraction) {
    // A null counts as not held: {a: 1, b: null} filled from {a: 2, b: 3, c: 4} becomes {a: 1, b:
    // 3, c: 4}.
    if (!record.Holds(name)) record.Set(name, std::move(value));
  }
}

}  // namespace prefer
