// Text helpers shared by the configuration format readers: white space,
// trimming and dotted names. Plain functions; any thread.
#ifndef PREFER_PLATFORM_FORMATS_TEXT_H_
#define PREFER_PLATFORM_FORMATS_TEXT_H_

#include <string>
#include <string_view>
#include <vector>

namespace prefer {

// White space as the C locale knows it.
inline constexpr std::string_view kSpaceChars = " \t\r\n\f\v";
// White space as XML knows it.
inline constexpr std::string_view kXmlSpaceChars = " \t\r\n";

inline bool IsSpace(char c) {
  return kSpaceChars.find(c) != std::string_view::npos;
}

// `s` without the characters of `space` at both ends.
std::string_view Trim(std::string_view s, std::string_view space = kSpaceChars);

// "a.b.c" -> {"a", "b", "c"}; empty parts are kept ("a..b" has three, "" one).
std::vector<std::string> SplitDots(std::string_view s);

}  // namespace prefer

#endif  // PREFER_PLATFORM_FORMATS_TEXT_H_
