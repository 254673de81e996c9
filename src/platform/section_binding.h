// Section binding: the one rule by which a configuration section is bound
// onto a record of settings. For each setting, in the record's field order,
// the key equal to the setting's name is taken; failing that, a key equal to
// it when both are compared ignoring letter case and every ASCII character
// that is not a letter or a digit. A key binds at most one setting. Pure.
#ifndef PREFER_PLATFORM_SECTION_BINDING_H_
#define PREFER_PLATFORM_SECTION_BINDING_H_

#include <span>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace prefer {

// For each name of `settings`, the section's value bound to it, or nullptr.
// The pointers point into `section`.
std::vector<const Value*> BindSection(const Document& section,
                                      std::span<const std::string_view> settings);

}  // namespace prefer

#endif  // PREFER_PLATFORM_SECTION_BINDING_H_
