/*
 * Trim gives a view into the caller's characters, so the result must not outlive them; SplitDots
 * copies its parts.
 */
#include "platform/formats/text.h"

namespace prefer {

std::string_view Trim(std::string_view s, std::string_view space) {
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  // At least one kept character exists here, so this search cannot fail: "  ab " gives 2, 3 and a
  // length of 2.
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

std::vector<std::string> SplitDots(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t dot = s.find('.', pos);
    out.emplace_back(
        s.substr(pos, dot == std::string_view::npos ? dot : dot - pos));
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return out;
}

}  // namespace prefer
