// Section binding: the one rule by which a configuration section is bound
// onto a record of settings. Every setting first takes the key equal to its
// name; then, settings in the record's field order, a setting still without a
// key takes the first free key equal to its name when both are compared
// ignoring ASCII letter case and every ASCII character that is not a letter or
// a digit (bytes outside ASCII count and must match). A key binds at most one
// setting. Pure, safe from any thread.
#ifndef PREFER_PLATFORM_SECTION_BINDING_H_
#define PREFER_PLATFORM_SECTION_BINDING_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/value.h"

namespace prefer {

// For each name of `settings`, the section's value bound to it, or nullptr.
// The pointers point into `section`.
std::vector<const Value*> BindSection(
    const Document& section, std::span<const std::string_view> settings);

// The form in which a key and a setting's name are compared when they are not
// spelled alike: ASCII letters in lower case, every other ASCII character that
// is not a letter or a digit dropped, bytes outside ASCII kept as they are.
std::string LooseName(std::string_view name);

// The keys of `section` that bind none of `settings`, in section order: the
// keys a binder of those settings ignores.
std::vector<std::string> UnboundKeys(
    const Document& section, std::span<const std::string_view> settings);

}  // namespace prefer

#endif  // PREFER_PLATFORM_SECTION_BINDING_H_
