// JSON through the value model's JSON reader: integers become 64-bit
// integers, other numbers reals.
#include "common/json_read.h"
#include "platform/formats/formats.h"

namespace prefer {

Document ParseJsonConfig(std::string_view text) {
  Result<Value> v = ParseJson(text, JsonNumbers::kIntegersAndReals);
  if (!v.ok()) throw FormatError(v.status().message());
  if (!v->is_document()) throw FormatError("the top level is not an object");
  return std::move(v->document());
}

}  // namespace prefer
