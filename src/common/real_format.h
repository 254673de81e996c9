// Text forms of reals used by the coercions, the compact JSON form and the
// log line. Every form starts from the shortest digit string that reads back
// as the same double (std::to_chars) and only lays those digits out; nothing
// here rounds. Pure functions, safe from any thread.
#ifndef PREFER_COMMON_REAL_FORMAT_H_
#define PREFER_COMMON_REAL_FORMAT_H_

#include <string>

namespace prefer {

// Always positional: 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001",
// 100.0 -> "100", -0.0 -> "-0". NaN -> "NaN", infinities "+Inf" / "-Inf".
std::string RealPositional(double r);

// The compact JSON number: positional for 0 and 1e-6 <= |r| < 1e21, else
// exponent form with at least one exponent digit (1e+21, 1e-7).
// REQUIRES: r is finite.
std::string RealJson(double r);

// The log line form: exponent form with at least two exponent digits when the
// decimal exponent is below -4 or is 6 or more (1e+06, 1.5e-05), positional
// otherwise. NaN -> "NaN", infinities "+Inf" / "-Inf".
std::string RealLog(double r);

}  // namespace prefer

#endif  // PREFER_COMMON_REAL_FORMAT_H_
