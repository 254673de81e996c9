// YAML through yaml-cpp, with plain scalars resolved by the YAML 1.2 core
// schema (yaml-cpp itself leaves every scalar as text).
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <string>
#include <unordered_map>

#include "platform/formats/formats.h"

namespace prefer {
namespace {

// yaml-cpp hands over the shorthand !!int expanded, as tag:yaml.org,2002:int; what follows this
// prefix is the kind.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty input is refused, which is what keeps a bare "+" or "0x" from passing as a number.
bool IsDigits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!digit(c)) return false;
  }
  return true;
}
bool Dec(char c) { return c >= '0' && c <= '9'; }
bool Oct(char c) { return c >= '0' && c <= '7'; }
bool Hex(char c) {
  return Dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Checks the text against the schema's grammar before from_chars sees it, because from_chars also
// accepts spellings such as "inf" and "nan" that must stay text here. The sign is taken off first
// since from_chars refuses a leading '+'.
std::optional<double> ParseReal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return negative ? -inf : inf;
  }
  // Compared with the sign still on: "-.nan" does not match, then fails the digit checks below and
  // ends up as text.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return std::numeric_limits<double>::quiet_NaN();
  }
  // [0-9]+(\.[0-9]*)? | \.[0-9]+ , then ([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < body.size() && Dec(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && Dec(body[i])) ++i, ++frac_digits;
    // A lone "." has no digits on either side and is no number; "5." and ".5" are.
    if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  } else if (int_digits == 0) {
    return std::nullopt;
  }
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && Dec(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover characters refuse the whole text: "1.2.3" stops at the second dot.
  if (i != body.size()) return std::nullopt;
  double out = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  // For example, 1e400 becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    // Beyond a double: strtod gives infinity or zero as other readers do.
    out = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

// A core-schema integer: decimal with optional sign, 0o octal, 0x hex.
std::optional<Value> ParseInteger(std::string_view s) {
  int base = 10;
  std::string_view digits = s;
  bool negative = false;
  // The prefixed forms take no sign: "-0x1F" goes to the decimal branch and is refused at the 'x'.
  // A leading zero alone does not mean octal, so "010" is ten.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o' &&
      IsDigits(s.substr(2), Oct)) {
    base = 8;
    digits = s.substr(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x' &&
             IsDigits(s.substr(2), Hex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (!IsDigits(digits, Dec)) return std::nullopt;
  }
  // Accumulate negatively so that the most negative 64-bit value fits.
  std::int64_t acc = 0;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  bool overflow = false;
  for (char c : digits) {
    int d = Dec(c) ? c - '0' : (c >= 'a' ? c - 'a' + 10 : c - 'A' + 10);
    // Tests before multiplying, as signed overflow is undefined. Division truncates toward zero,
    // which makes the bound exact: with acc at -922337203685477580 in base 10, digit 8 gives the
    // bound -922337203685477580 and passes, landing on the minimum, while digit 9 gives
    // -922337203685477579 and overflows.
    if (acc < (min + d) / base) {
      overflow = true;
      break;
    }
    acc = acc * base - d;
  }
  // 9223372036854775808 without a minus fits only as a negative, and negating it below would
  // overflow.
  if (!overflow && !negative && acc == min) overflow = true;
  if (overflow) {
    // Too large for 64 bits: octal and hex stay text, decimal falls back to a real and may lose
    // digits.
    if (base != 10) return Value(std::string(s));
    return ParseReal(s).has_value() ? Value(*ParseReal(s))
                                    : Value(std::string(s));
  }
  return Value(static_cast<std::int64_t>(negative ? acc : -acc));
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool IsNull(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// The order matters: ParseReal also accepts "42", so integers must be tried first.
Value ResolvePlain(const std::string& s) {
  if (IsNull(s)) return Value();
  if (auto b = ParseBool(s)) return Value(*b);
  if (auto i = ParseInteger(s)) return *i;
  if (auto r = ParseReal(s)) return Value(*r);
  return Value(s);
}

// yaml-cpp marks count from 0, people from 1. Without a position the prefix is empty and the
// message stands alone.
std::string Where(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return "line " + std::to_string(mark.line + 1) + ", column " +
         std::to_string(mark.column + 1) + ": ";
}

Value ResolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "!") return Value(s);  // quoted or block scalar
  // An explicit tag forces the kind: !!float 1 is a real where a plain 1 is an integer, and !!int
  // abc is an error rather than text.
  if (tag.rfind(kTagPrefix, 0) == 0) {
    std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    if (kind == "str") return Value(s);
    if (kind == "null") return Value();
    if (kind == "bool") {
      if (auto b = ParseBool(s)) return Value(*b);
    } else if (kind == "int") {
      if (auto i = ParseInteger(s)) return *i;
    } else if (kind == "float") {
      if (auto r = ParseReal(s)) return Value(*r);
    } else {
      // Other standard tags, such as !!timestamp, are resolved as if untagged.
      return ResolvePlain(s);
    }
    throw FormatError(Where(node.Mark()) + "\"" + s + "\" is not a valid !!" +
                      std::string(kind));
  }
  return ResolvePlain(s);
}

// Limits of one conversion. An alias inside its own anchor makes yaml-cpp's
// node graph a cycle, and aliases of aliases make it expand exponentially
// when copied out; a configuration file needs neither deep nesting nor
// millions of values, so both are refused instead of running out of stack
// or memory.
constexpr int kMaxYamlDepth = 256;
constexpr std::size_t kMaxYamlValues = 1'000'000;

// One instance is passed by reference through a whole conversion. The depth rises and falls with
// nesting; the count only grows, so an anchor's contents count again at every alias to it.
struct Budget {
  int depth = 0;
  std::size_t values = 0;
};

// One more level of nesting, for the span of a conversion.
class Descend {
 public:
  // When this throws, the destructor does not run and the depth stays raised, which is of no
  // consequence as the exception ends the conversion that owns the budget.
  Descend(Budget& b, const YAML::Node& node) : b_(b) {
    if (++b_.depth > kMaxYamlDepth) {
      throw FormatError(Where(node.Mark()) + "nesting deeper than " +
                        std::to_string(kMaxYamlDepth) +
                        " levels (an alias inside its own anchor?)");
    }
  }
  ~Descend() { --b_.depth; }
  // A copy would lower the depth a second time.
  Descend(const Descend&) = delete;
  Descend& operator=(const Descend&) = delete;

 private:
  Budget& b_;
};

Value Convert(const YAML::Node& node, Budget& budget);

// Keys keep their written text and are not resolved: 1 and "1" are the same key, and a null key
// shares the empty name with "".
std::string KeyText(const YAML::Node& key) {
  if (key.IsScalar()) return key.Scalar();
  if (key.IsNull()) return "";
  throw FormatError(Where(key.Mark()) + "a mapping key must be a scalar");
}

Document ConvertMap(const YAML::Node& node, Budget& budget) {
  Descend level(budget, node);
  Document doc;
  // A repeated key replaces the value in place, as Set does; the positions
  // seen keep that linear in the mapping's size.
  std::unordered_map<std::string, std::size_t> seen;
  for (auto it = node.begin(); it != node.end(); ++it) {
    std::string key = KeyText(it->first);
    Value value = Convert(it->second, budget);
    // The size is taken before the insertion, so it equals the index AppendNew is about to fill.
    // For a, b, a the third entry finds index 0 and overwrites the first value, leaving two
    // members in the order a, b.
    auto [at, fresh] = seen.try_emplace(key, seen.size());
    if (fresh) {
      doc.AppendNew(std::move(key), std::move(value));
    } else {
      (doc.begin() + static_cast<std::ptrdiff_t>(at->second))->second =
          std::move(value);
    }
  }
  return doc;
}

// Counts the value before converting it, so an expanding alias is stopped while it is being copied
// out. The root mapping enters through ConvertMap and is not counted.
Value Convert(const YAML::Node& node, Budget& budget) {
  if (++budget.values > kMaxYamlValues) {
    throw FormatError(Where(node.Mark()) + "more than " +
                      std::to_string(kMaxYamlValues) +
                      " values (aliases that expand too far?)");
  }
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return Value();
    case YAML::NodeType::Scalar:
      return ResolveScalar(node);
    case YAML::NodeType::Sequence: {
      // Mappings take their level in ConvertMap; scalars take none.
      Descend level(budget, node);
      List list;
      list.reserve(node.size());
      for (const YAML::Node& item : node) list.push_back(Convert(item, budget));
      return Value(std::move(list));
    }
    case YAML::NodeType::Map:
      return Value(ConvertMap(node, budget));
  }
  return Value();
}

}  // namespace

Document ParseYamlConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    throw FormatError(Where(e.mark) + e.msg);
  }
  // An empty file, or one with only comments, is an empty configuration, not an error.
  if (root.IsNull()) return Document();
  if (!root.IsMap()) throw FormatError("the top level is not a mapping");
  // Walking the nodes can raise yaml-cpp exceptions too, so callers get them as FormatError just
  // like syntax errors.
  try {
    Budget budget;
    return ConvertMap(root, budget);
  } catch (const YAML::Exception& e) {
    throw FormatError(Where(e.mark) + e.msg);
  }
}

}  // namespace prefer
