// The text rules by which the coercions read numbers from text: a whole text
// that is a real (decimal, hexadecimal with a binary exponent, inf, infinity,
// nan) or an integer (decimal or 0x hexadecimal). No white space is allowed
// anywhere. Pure functions, safe from any thread.
#ifndef PREFER_COMMON_NUMBER_TEXT_H_
#define PREFER_COMMON_NUMBER_TEXT_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace prefer {

// The real that `text` denotes, rounded to nearest: an optional sign, then
// digits with an optional point and fraction (at least one digit) and an
// optional exponent (e/E, optional sign, digits); or after the sign the words
// inf, infinity, nan in any case; or 0x/0X, a hexadecimal mantissa (optional
// point) and a binary exponent p/P that must be present (0x1p-2 is 0.25).
// nullopt when the text does not match or overflows the range of a double;
// a text that underflows reads as 0.
std::optional<double> ParseRealText(std::string_view text);

// An optional sign and decimal digits, or (`base` 16) an optional sign and
// hexadecimal digits of either case, that fit a signed 64-bit integer.
std::optional<std::int64_t> ParseIntegerText(std::string_view text, int base);

// The integer rule of ToInt (sign, 0x hexadecimal, decimal, then a real cut
// toward zero); 0 when nothing matches.
std::int64_t TextToInt(std::string_view text);

// A real cut toward zero: NaN gives 0, and reals beyond the 64-bit range
// (infinities included) give the nearest end of that range.
std::int64_t TruncateReal(double r);

}  // namespace prefer

#endif  // PREFER_COMMON_NUMBER_TEXT_H_
