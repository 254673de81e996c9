/*
 * Writes doubles as text in two stages: std::to_chars yields the shortest round-trip digits, which
 * are split into sign, digits and exponent, and then a positional or exponent layout arranges
 * them. The public functions differ in when they choose each layout and whether they handle
 * non-finite reals first.
 */
#include "common/real_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace prefer {

namespace {

// A finite real as sign, shortest significant digits and decimal exponent:
// the value is 0.d1d2...dn * 10^(exp + 1), i.e. d1.d2...dn * 10^exp.
struct Digits {
  // Kept apart from the digits so that -0.0 still prints its sign.
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exp = 0;
};

Digits ShortestDigits(double r) {
  // Ample room: the longest shortest-form double takes 24 characters, so the conversion cannot run
  // out of space.
  char buf[40];
  auto res =
      std::to_chars(buf, buf + sizeof buf, r, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  for (char c : mantissa) {
    if (c != '.') d.digits.push_back(c);
  }
  std::string_view exp = s.substr(e + 1);
  // std::from_chars accepts a minus sign but not a plus.
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), d.exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits == "0") d.exp = 0;
  return d;
}

std::string LayOutPositional(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  // With n digits, the point follows digit exp + 1. 100 is "1" with exp 2, so two zeros are
  // appended; 12.5 is "125" with exp 1, so the point splits it; 0.05 is "5" with exp -2, so one
  // zero follows "0.".
  if (d.exp >= n - 1) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp - (n - 1)), '0');
  } else if (d.exp >= 0) {
    out.append(d.digits, 0, static_cast<std::size_t>(d.exp + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string LayOutExponent(const Digits& d, int min_exp_digits) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.push_back(d.exp < 0 ? '-' : '+');
  std::string exp = std::to_string(std::abs(d.exp));
  // Pads short exponents only: with a minimum of 2, 6 becomes 06 and 100 stays 100.
  if (static_cast<int>(exp.size()) < min_exp_digits) {
    out.append(static_cast<std::size_t>(min_exp_digits) - exp.size(), '0');
  }
  out += exp;
  return out;
}

// The words of reals that have no digits; nullptr for finite reals.
const char* NonFiniteWord(double r) {
  if (std::isnan(r)) return "NaN";
  if (std::isinf(r)) return r > 0 ? "+Inf" : "-Inf";
  return nullptr;
}

}  // namespace

std::string RealPositional(double r) {
  if (const char* word = NonFiniteWord(r)) return word;
  return LayOutPositional(ShortestDigits(r));
}

std::string RealJson(double r) {
  const double a = std::fabs(r);
  Digits d = ShortestDigits(r);
  // Zero is below 1e-6 too, so it is excluded to stay positional.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) return LayOutExponent(d, 1);
  return LayOutPositional(d);
}

std::string RealLog(double r) {
  if (const char* word = NonFiniteWord(r)) return word;
  Digits d = ShortestDigits(r);
  // Nothing is rounded before this test, so 999999.5 has exponent 5 and stays positional.
  if (d.digits != "0" && (d.exp < -4 || d.exp >= 6))
    return LayOutExponent(d, 2);
  return LayOutPositional(d);
}

}  // namespace prefer
