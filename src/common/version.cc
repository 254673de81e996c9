/*
 * Hands out the version text the build supplies through the PREFER_PROJECT_VERSION macro.
 */
#include "common/version.h"

namespace prefer {

std::string_view ProjectVersion() { return PREFER_PROJECT_VERSION; }

}  // namespace prefer
