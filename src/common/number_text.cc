#include "common/number_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace prefer {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoreCase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Lower(text[i]) != word[i]) return false;
  }
  return true;
}

// Skips a run of characters matching `pred` from `i`; returns how many.
template <typename Pred>
std::size_t SkipRun(std::string_view s, std::size_t& i, Pred pred) {
  std::size_t start = i;
  while (i < s.size() && pred(s[i])) ++i;
  return i - start;
}

// Whether `s` (sign already removed) is a mantissa of `digit` characters with
// an optional point, at least one digit, followed by an exponent introduced
// by `exp_letter` (lower case) that is `exp_required` or optional.
template <typename Pred>
bool MatchesFloat(std::string_view s, Pred digit, char exp_letter,
                  bool exp_required) {
  std::size_t i = 0;
  std::size_t mantissa_digits = SkipRun(s, i, digit);
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa_digits += SkipRun(s, i, digit);
  }
  if (mantissa_digits == 0) return false;
  if (i == s.size()) return !exp_required;
  if (Lower(s[i]) != exp_letter) return false;
  ++i;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (SkipRun(s, i, IsDigit) == 0) return false;
  return i == s.size();
}

// For a well-formed number the parser could not hold: whether it lies below
// 1 (so it underflowed) rather than above (so it overflowed). Out-of-range
// numbers are either tiny or huge, so the position of the first non-zero
// digit plus the exponent decides.
bool Underflows(std::string_view s, bool hex) {
  const char exp_letter = hex ? 'p' : 'e';
  std::int64_t lead = 0;  // power of the base of the first non-zero digit
  bool seen_point = false;
  bool found = false;
  std::int64_t integer_digits = 0;
  std::int64_t leading_fraction_zeros = 0;
  std::size_t i = 0;
  for (; i < s.size() && Lower(s[i]) != exp_letter; ++i) {
    if (s[i] == '.') {
      seen_point = true;
    } else if (!seen_point) {
      if (found || s[i] != '0') {
        found = true;
        ++integer_digits;
      }
    } else if (!found) {
      if (s[i] == '0') {
        ++leading_fraction_zeros;
      } else {
        found = true;
      }
    }
  }
  if (!found) return true;  // zero never overflows
  lead =
      integer_digits > 0 ? integer_digits - 1 : -(leading_fraction_zeros + 1);
  std::int64_t exp = 0;
  if (i < s.size()) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
      exp_negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (s[i] - '0');
    }
    if (exp_negative) exp = -exp;
  }
  return (hex ? 4 * lead : lead) + exp < 0;
}

}  // namespace

std::optional<double> ParseRealText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  if (EqualsIgnoreCase(text, "inf") || EqualsIgnoreCase(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (EqualsIgnoreCase(text, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  } else {
    std::chars_format format = std::chars_format::general;
    if (text.size() > 2 && text[0] == '0' && Lower(text[1]) == 'x') {
      text.remove_prefix(2);
      if (!MatchesFloat(text, IsHexDigit, 'p', true)) return std::nullopt;
      format = std::chars_format::hex;
    } else if (!MatchesFloat(text, IsDigit, 'e', false)) {
      return std::nullopt;
    }
    const char* end = text.data() + text.size();
    auto res = std::from_chars(text.data(), end, value, format);
    if (res.ec == std::errc::result_out_of_range) {
      // Beyond the largest double is no real; below the smallest rounds to 0.
      if (!Underflows(text, format == std::chars_format::hex))
        return std::nullopt;
      value = 0;
    } else if (res.ec != std::errc() || res.ptr != end) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

std::optional<std::int64_t> ParseIntegerText(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (base == 16 ? !IsHexDigit(c) : !IsDigit(c)) return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto res = std::from_chars(text.data(), end, magnitude, base);
  if (res.ec != std::errc() || res.ptr != end) return std::nullopt;
  constexpr std::uint64_t kMaxPositive =
      std::numeric_limits<std::int64_t>::max();
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  // Negate in unsigned arithmetic so that the most negative value is exact.
  std::uint64_t bits = negative ? (~magnitude + 1) : magnitude;
  return static_cast<std::int64_t>(bits);
}

std::int64_t TruncateReal(double r) {
  if (std::isnan(r)) return 0;
  // 2^63 is exactly representable; every double below it fits after cutting.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (r >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

std::int64_t TextToInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Negation wraps like two's complement: "-" before the most negative value
  // gives that value back instead of overflowing.
  auto apply_sign = [negative](std::int64_t n) {
    std::uint64_t bits = static_cast<std::uint64_t>(n);
    return static_cast<std::int64_t>(negative ? (~bits + 1) : bits);
  };
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (auto n = ParseIntegerText(text.substr(2), 16)) return apply_sign(*n);
  }
  if (auto n = ParseIntegerText(text, 10)) return apply_sign(*n);
  if (auto r = ParseRealText(text)) {
    if (std::isnan(*r)) return 0;
    return TruncateReal(negative ? -*r : *r);
  }
  return 0;
}

}  // namespace prefer
