// UTF-8: decoding one well-formed sequence and encoding one code point.
// Well formed means what the standard allows: no overlong forms, no
// surrogates (U+D800-U+DFFF), nothing beyond U+10FFFF, no cut-off sequence.
// Plain functions; any thread.
#ifndef PREFER_COMMON_UTF8_H_
#define PREFER_COMMON_UTF8_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace prefer {

// The length (1-4) of the well-formed sequence that starts at s[i], with its
// code point in `cp`; 0 when s[i] does not start one (`cp` then unspecified).
// REQUIRES: i < s.size().
std::size_t DecodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// The length of the well-formed sequence at the start of `s`; 0 when there
// is none.
inline std::size_t Utf8SequenceLength(std::string_view s) {
  char32_t ignored;
  return s.empty() ? 0 : DecodeUtf8(s, 0, ignored);
}

// Appends the UTF-8 form of `cp` (REQUIRES: cp <= U+10FFFF; a surrogate is
// written in the three-byte form all the same).
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace prefer

#endif  // PREFER_COMMON_UTF8_H_
