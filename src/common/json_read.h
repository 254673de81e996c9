// Reading JSON text into the value model. Objects become documents that keep
// the order of their members (when a name occurs twice, the later member's
// value wins, in the position of the first); arrays become lists, strings
// texts, true/false truth values, null the absent value. Pure function, safe
// from any thread; the result belongs to the caller.
#ifndef PREFER_COMMON_JSON_READ_H_
#define PREFER_COMMON_JSON_READ_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/value.h"

namespace prefer {

// How JSON numbers become values.
enum class JsonNumbers {
  // Every number is a real (filters and updates given as text).
  kReals,
  // A number without fraction or exponent is a 64-bit integer when it fits
  // (otherwise a real); every other number is a real (configuration files).
  kIntegersAndReals,
};

// Nesting deeper than this is refused, so that no later recursive walk of
// the value can run out of stack.
inline constexpr int kMaxJsonDepth = 1000;

// The value of the whole `text` (surrounding JSON white space allowed); a
// top-level null gives an absent value. Fails when the text is not JSON,
// nests too deeply or holds a number beyond the range of a double, with a
// one-line description such as "parse error at line 1, column 2: syntax
// error while parsing value - invalid literal; last read: 'x'".
Result<Value> ParseJson(std::string_view text, JsonNumbers numbers);

}  // namespace prefer

#endif  // PREFER_COMMON_JSON_READ_H_
