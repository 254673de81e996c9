// The compact JSON form of values (no white space, members in ascending byte
// order of their names, <, > and & escaped) and the log line's default text
// form of values (map[...], ObjectID("..."), <nil>, reals as 1e+06). Both
// forms are fixed exactly because they reach stored data and log readers.
#ifndef PREFER_COMMON_JSON_FORM_H_
#define PREFER_COMMON_JSON_FORM_H_

#include <optional>
#include <string>

#include "common/value.h"

namespace prefer {

// The compact JSON form; nullopt when a real inside is not finite.
std::optional<std::string> CompactJson(const Value& v);
// Appends `text` as a JSON string literal with the escaping of the compact
// form.
void AppendJsonString(std::string& out, std::string_view text);
// The default text form of a value in a log line.
std::string LogText(const Value& v);
// The same, appended to `out`.
void AppendLogText(std::string& out, const Value& v);

}  // namespace prefer

#endif  // PREFER_COMMON_JSON_FORM_H_
