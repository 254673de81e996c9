#include "service/record_merge.h"

#include <utility>

#include "common/coercions.h"
#include "db/handles.h"
#include "service/tables.h"

namespace prefer {

Document FindExtraction(const Value& id) {
  Value filter(Document{{"_id", id}});
  Value fields(extractSelectFields);
  auto [first, first_ok] =
      Mgo_Extract->FindOneByField("result_20220219", filter, fields);
  if (first_ok && first && !first->empty()) return std::move(*first);
  auto [second, second_ok] =
      Mgo_Extract->FindOneByField("result_20220218", filter, fields);
  if (second_ok && second) return std::move(*second);
  return Document();
}

MergedRecord MergeRecord(Document record) {
  MergedRecord out;
  Document extraction = FindExtraction(record.Get("_id"));
  if (extraction.empty()) {
    out.skip = "抽取表中没有找到数据";
  } else if (ToInt(extraction.Get("dataging")) == 1) {
    out.skip = "抽取表中dataging是1跳过";
  } else if (ToInt(extraction.Get("repeat")) == 1 &&
             ToText(extraction.Get("repeat_id")).empty()) {
    out.skip = "repeat=1并且repeat_id不存在，过滤掉";
  } else {
    // The record's own values stand; the extraction fills what is absent or
    // null.
    for (auto& [name, value] : extraction) {
      if (!record.Holds(name)) record.Set(name, std::move(value));
    }
  }
  out.record = std::move(record);
  return out;
}

}  // namespace prefer
