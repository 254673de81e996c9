/*
 * Turns argv into options, a help or version text, or an error text, and ends the process when
 * there is such a text to print. ParseCommandLineArgs walks the arguments from left to right
 * without printing, gives the option's value to ParseGoInt and, when that fails, quotes the
 * rejected value with GoQuote and adds the usage. ParseCommandLine is a thin layer over it that
 * writes the text and exits.
 */
#include "platform/command_line.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "common/utf8.h"
#include "common/version.h"
#include "platform/sys_call.h"

namespace prefer {
namespace {

constexpr std::string_view kOptionName = "m";
constexpr std::string_view kOptionUsage = "1：非定时任务";
// Takes no value, as a boolean flag of Go's package does not.
constexpr std::string_view kVersionOption = "version";

// Setting bit 0x20 maps 'A'..'Z' to 'a'..'z' but alters other characters too, so the result is of
// use only for comparing with a letter: nothing but the two cases of that letter yields it.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Go's underscoreOK: underscores may only separate digits (or follow a base
// prefix) in a number written with base detection.
bool UnderscoreOk(std::string_view s) {
  // Holds the kind of the previous character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else. "1_000" passes, "1__0" fails at the second
  // underscore and "_1" at the first.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the end has no digit after it, so "1_" fails here.
  return saw != '_';
}

// Characters outside ASCII that Go prints escaped: controls, format
// characters, separators and spaces other than the ASCII one, private use.
bool IsPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x061C || r == 0x180E || r == 0x1680 || r == 0x3000 ||
      r == 0xFEFF) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF || r >= 0xF0000) return false;
  return true;
}

// Go's %q of a string.
std::string GoQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t len = DecodeUtf8(s, i, r);
    // Length 0 marks a byte that cannot be decoded. It is written alone, 0xFF as \xff, and
    // decoding resumes at the next byte. The unsigned cast keeps both indexes into kHex within
    // 0..15.
    if (len == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, len);
    i += len;
    // Each `continue` goes on with the next character of the outer loop; only the default case
    // reaches the code after the switch.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintableRune(r)) {
      out += raw;
      continue;
    }
    // The longest escape, \U with eight digits, needs 10 characters and the terminator.
    char buf[16];
    if (r < 0x20 || r == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
  }
  out += '"';
  return out;
}

// A write may take only part of the text, so what was taken is cut off and the rest is written
// again. An error ends the loop without a word, since the caller is about to end the process
// anyway.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n =
        RetryOnEintr([&] { return ::write(fd, text.data(), text.size()); });
    if (n < 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// The magnitude is gathered as an unsigned 64-bit number and the sign applied last, because the
// magnitude of the smallest value, 2^63, does not fit in the signed type.
Result<std::int64_t> ParseGoInt(std::string_view s) {
  const Status kParseError = Status::Error("parse error");
  const Status kRangeError = Status::Error("value out of range");
  if (s.empty()) return kParseError;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return kParseError;
  const std::string_view unsigned_text = s;

  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only when something follows it. "0x" alone falls to the octal branch, where
    // 'x' is digit 33 and so a parse error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "010" reads as 8. For "0" alone no digits are left, the loop does not run and the result
      // stays 0.
      base = 8, s.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits in 64 bits; for base 16 it is 2^60.
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return kParseError;
    }
    if (d >= base) return kParseError;
    if (n >= cutoff) return kRangeError;
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fits, but adding the digit can still wrap: 18446744073709551610 + 6 becomes 0,
    // which is less than n.
    if (n1 < n) return kRangeError;
    n = n1;
  }
  // Checked against the text with its base prefix still on, because an underscore may follow the
  // prefix.
  if (underscores && !UnderscoreOk(unsigned_text)) return kParseError;

  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && n >= kLimit) return kRangeError;
  if (negative && n > kLimit) return kRangeError;
  if (negative) {
    // Casting 2^63 and negating it would overflow, so the smallest value is returned by name.
    return n == kLimit ? std::numeric_limits<std::int64_t>::min()
                       : -static_cast<std::int64_t>(n);
  }
  return static_cast<std::int64_t>(n);
}

std::string CommandLineUsage(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n  -";
  out += kOptionName;
  out += " int\n    \t";
  out += kOptionUsage;
  out += '\n';
  return out;
}

CommandLineParse ParseCommandLineArgs(int argc, const char* const* argv) {
  CommandLineParse result;
  std::string program =
      argc > 0 && argv[0] != nullptr ? argv[0] : "prefer-node";
  auto fail = [&](const std::string& message) {
    result.status = CommandLineParse::Status::kError;
    result.output = message + "\n" + CommandLineUsage(program);
    result.exit_code = 2;
    return result;
  };

  std::vector<std::string_view> args;
  // A null entry becomes an empty argument, which ends the options like any other argument shorter
  // than two characters.
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  std::size_t next = 0;
  while (next < args.size()) {
    std::string_view s = args[next];
    if (s.size() < 2 || s[0] != '-') break;
    std::size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string_view name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    ++next;
    bool has_value = false;
    std::string_view value;
    // Starts at 1 because a leading '=' was refused above. The name ends at the first '=', so a
    // later one belongs to the value.
    for (std::size_t i = 1; i < name.size(); ++i) {
      if (name[i] == '=') {
        value = name.substr(i + 1);
        has_value = true;
        name = name.substr(0, i);
        break;
      }
    }
    if (name == kVersionOption && !has_value) {
      result.status = CommandLineParse::Status::kVersion;
      result.output = "prefer-node " + std::string(ProjectVersion()) + "\n";
      result.exit_code = 0;
      return result;
    }
    if (name != kOptionName) {
      if (name == "help" || name == "h") {
        result.status = CommandLineParse::Status::kHelp;
        result.output = CommandLineUsage(program);
        result.exit_code = 0;
        return result;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    // The next argument is taken whatever it looks like: "-m -1" gives -1, and "-m --" fails to
    // parse "--" as a number.
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value)
      return fail("flag needs an argument: -" + std::string(name));
    const Result<std::int64_t> m = ParseGoInt(value);
    if (!m.ok()) {
      return fail("invalid value " + GoQuote(value) + " for flag -" +
                  std::string(name) + ": " + m.status().message());
    }
    // A later -m replaces an earlier one.
    result.options.m = *m;
  }
  return result;
}

CommandLine ParseCommandLine(int argc, const char* const* argv) {
  CommandLineParse parse = ParseCommandLineArgs(argc, argv);
  if (parse.status == CommandLineParse::Status::kOk) return parse.options;
  // WriteAll bypasses the stdio buffers and _Exit need not flush them, so output still pending
  // there could otherwise be lost.
  std::fflush(nullptr);
  if (parse.status == CommandLineParse::Status::kVersion) {
    WriteAll(STDOUT_FILENO, parse.output);
  } else {
    WriteAll(STDERR_FILENO, parse.output);
  }
  // Like Fatal: other threads (store pools, the configuration watch) are
  // running, so the process ends without running static destructors.
  std::_Exit(parse.exit_code);
}

}  // namespace prefer
