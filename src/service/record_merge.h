// The read-only first half of a batch worker: a "bidding" record completed
// from its extraction result, or the reason the batch skips it. The batch
// driver runs it before scoring; tools that show what a batch would do run
// the same. Reads the extract store only; any thread.
#ifndef PREFER_SERVICE_RECORD_MERGE_H_
#define PREFER_SERVICE_RECORD_MERGE_H_

#include <string>

#include "common/value.h"

namespace prefer {

// The extraction result of the record with `_id` value `id`: from
// "result_20220219" when that has a document with at least one field, else
// whatever "result_20220218" gives; empty when neither has one.
Document FindExtraction(const Value& id);

struct MergedRecord {
  // The record with the extraction's fields where it holds no value; when
  // `skip` is set, the record as read.
  Document record;
  // The log word of the skip ("抽取表中没有找到数据", "抽取表中dataging是1跳过",
  // "repeat=1并且repeat_id不存在，过滤掉"); empty when the record is scored.
  std::string skip;
};

// `record` (read from "bidding" with biddingSelectFields) as the batch merges
// it, or why the batch skips it.
MergedRecord MergeRecord(Document record);

}  // namespace prefer

#endif  // PREFER_SERVICE_RECORD_MERGE_H_
