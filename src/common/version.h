// The project's version, as the build set it from the one version in the
// top-level CMakeLists.txt; the Debian package carries the same.
// Safe to call from any thread, at any time (before any configuration read).
#pragma once

#include <string_view>

namespace prefer {

// The version text, for example "0.2.0".
std::string_view ProjectVersion();

}  // namespace prefer
