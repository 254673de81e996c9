// JSON through the value model's JSON reader: integers become 64-bit
// integers, other numbers reals.
#include "common/json_read.h"
#include "platform/formats/formats.h"

namespace prefer {

Document ParseJsonConfig(std::string_view text) {
  std::string error;
  std::optional<Value> v =
      ParseJson(text, JsonNumbers::kIntegersAndReals, &error);
  if (!v) throw FormatError(error);
  if (!v->is_document()) throw FormatError("the top level is not an object");
  return std::move(v->document());
}

}  // namespace prefer
