// Coercions of the value model: turn any value into text, an integer, a real,
// a truth value or a list of texts. They never fail: a value that does not
// convert gives the zero result of the target. Pure functions, safe from any
// thread. Their results reach stored scores, so every rule is exact.
#ifndef PREFER_COMMON_COERCIONS_H_
#define PREFER_COMMON_COERCIONS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace prefer {

// The plain text read: a text gives itself, everything else the empty text.
std::string ObjToString(const Value& v);

std::string ToText(const Value& v);
std::int64_t ToInt(const Value& v);
double ToFloat(const Value& v);
bool ToBool(const Value& v);
// The texts ToBool reads as false, after ASCII letters are lower-cased:
// "", "0", "no", "off" and "false". Every other text reads as true.
std::span<const std::string_view> FalseTexts();
std::vector<std::string> ToTextList(const Value& v);

}  // namespace prefer

#endif  // PREFER_COMMON_COERCIONS_H_
