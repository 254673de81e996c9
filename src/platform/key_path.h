// Key paths into a configuration: "a.b.0.c" is split at every "."; each
// segment names a key of the document reached so far (compared exactly,
// letter case included), and a segment of decimal digits selects an element,
// counted from 0, of a list reached so far. Keys that contain a dot cannot be
// reached. Pure functions, safe from any thread.
#ifndef PREFER_PLATFORM_KEY_PATH_H_
#define PREFER_PLATFORM_KEY_PATH_H_

#include <string_view>

#include "common/value.h"

namespace prefer {

// The value at `path` inside `root`, or nullptr when the path leads nowhere
// (a missing key, an index past the end, a step into a text or number). The
// pointer points into `root`.
const Value* FindKeyPath(const Document& root, std::string_view path);

}  // namespace prefer

#endif  // PREFER_PLATFORM_KEY_PATH_H_
