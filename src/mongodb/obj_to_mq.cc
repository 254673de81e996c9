/*
 * Turns a Value argument into a Document: a text is parsed by ParseArgumentText and then, in
 * filter mode, has its `_id` rewritten in place. A document argument returns before both steps, so
 * its `_id` keeps the type the caller gave it.
 */
#include "mongodb/obj_to_mq.h"

#include <algorithm>
#include <string>

#include "common/json_read.h"
#include "common/object_id.h"

namespace prefer {
namespace {

// `_id` of a filter written as text: hexadecimal texts become ObjectIDs, so
// {"_id":"<hex>"} and {"_id":{"$gte":"<hex>","$lte":"<hex>"}} address
// identifiers, not texts.
void ConvertTextFilterId(Document& doc) {
  Value* id = doc.Find("_id");
  if (id == nullptr) return;
  if (id->is_text()) {
    *id = Value(StringTOBsonId(id->text()));
  } else if (id->is_document()) {
    // Only direct members are converted, each under its own name; an array member, as in
    // {"_id":{"$in":[...]}}, throws.
    for (auto& [name, member] : id->document()) {
      if (!member.is_text()) {
        throw StoreArgumentError("_id member \"" + name +
                                 "\" of the filter is not a text");
      }
      member = Value(StringTOBsonId(member.text()));
    }
  }
}

}  // namespace

Document ParseArgumentText(std::string_view text) {
  std::string json(text);
  // Must come before parsing: {'a':1} is not JSON until it reads {"a":1}.
  std::replace(json.begin(), json.end(), '\'', '"');
  Result<Value> parsed = ParseJson(json, JsonNumbers::kReals);
  if (!parsed.ok() || !parsed->is_document()) return Document();
  return std::move(parsed->document());
}

Document ObjToMQ(const Value& v, bool filter_mode) {
  if (v.is_document()) return v.document();
  if (!v.is_text()) return Document();
  Document doc = ParseArgumentText(v.text());
  if (filter_mode) ConvertTextFilterId(doc);
  return doc;
}

Document ObjToM(const Value& v) { return ObjToMQ(v, true); }

Document ObjToOth(const Value& v) { return ObjToMQ(v, false); }

}  // namespace prefer
