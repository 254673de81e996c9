/*
 * Matches section keys to setting names in two passes over the same `taken` flags, exact spelling
 * before loose, and gives back pointers into the section in the order of the settings. UnboundKeys
 * runs that same binding and reports what is left over, so the two cannot disagree. The section
 * must outlive the pointers and stay unchanged while they are used.
 */
#include "platform/section_binding.h"

#include <string>

namespace prefer {
namespace {

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string LooseName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      out += ch;
    } else if (IsAsciiAlnum(c)) {
      // "Max-Bytes" and "max_bytes" both become "maxbytes"; a name made only of ASCII punctuation
      // becomes empty.
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

std::vector<const Value*> BindSection(
    const Document& section, std::span<const std::string_view> settings) {
  const auto& fields = section.fields();
  std::vector<const Value*> bound(settings.size(), nullptr);
  std::vector<bool> taken(fields.size(), false);

  // Exact names first, for every setting, so that a key spelled exactly like
  // one setting is never taken by an earlier setting through the loose match.
  for (std::size_t s = 0; s < settings.size(); ++s) {
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!taken[k] && fields[k].first == settings[s]) {
        bound[s] = &fields[k].second;
        taken[k] = true;
        break;
      }
    }
  }
  // Then the loose match, settings in order, keys in section order.
  std::vector<std::string> loose_keys;
  loose_keys.reserve(fields.size());
  for (const auto& field : fields) loose_keys.push_back(LooseName(field.first));
  for (std::size_t s = 0; s < settings.size(); ++s) {
    // A setting bound by its exact name keeps that key and takes no second one.
    if (bound[s] != nullptr) continue;
    std::string want = LooseName(settings[s]);
    for (std::size_t k = 0; k < fields.size(); ++k) {
      if (!taken[k] && loose_keys[k] == want) {
        bound[s] = &fields[k].second;
        taken[k] = true;
        break;
      }
    }
  }
  return bound;
}

std::vector<std::string> UnboundKeys(
    const Document& section, std::span<const std::string_view> settings) {
  const std::vector<const Value*> bound = BindSection(section, settings);
  std::vector<std::string> out;
  for (const auto& [key, value] : section.fields()) {
    bool taken = false;
    // Compares addresses, not contents, so two keys holding equal values are told apart; the
    // nullptr of an unbound setting matches no key.
    for (const Value* b : bound) taken = taken || b == &value;
    if (!taken) out.push_back(key);
  }
  return out;
}

}  // namespace prefer
