// The properties format, read by hand: key=value lines with comments,
// continuation lines and backslash escapes; dotted keys nest documents.
#include <optional>
#include <string>

#include "common/utf8.h"
#include "platform/formats/formats.h"
#include "platform/formats/text.h"

namespace prefer {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

std::optional<std::uint32_t> Hex4(const std::string& s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  std::uint32_t v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char h = s[k];
    int d = h >= '0' && h <= '9'   ? h - '0'
            : h >= 'a' && h <= 'f' ? h - 'a' + 10
            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// Logical lines: physical lines joined where one ends in an odd number of
// backslashes (the backslash and the next line's leading blanks dropped).
struct LogicalLine {
  std::string text;
  std::size_t number;  // of its first physical line
};

std::vector<LogicalLine> LogicalLines(std::string_view text) {
  std::vector<LogicalLine> lines;
  std::size_t pos = 0, number = 0;
  bool continuing = false;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::size_t b = 0;
    while (b < line.size() && IsBlank(line[b])) ++b;
    line.remove_prefix(b);
    if (!continuing) {
      if (line.empty() || line[0] == '#' || line[0] == '!') continue;
      lines.push_back({std::string(), number});
    }
    std::size_t slashes = 0;
    while (slashes < line.size() && line[line.size() - 1 - slashes] == '\\')
      ++slashes;
    continuing = slashes % 2 == 1;
    if (continuing) line.remove_suffix(1);
    lines.back().text += line;
  }
  return lines;
}

// Reads one key or value from `s` starting at `i`, decoding escapes; a key
// stops at an unescaped '=', ':' or blank.
std::string Decode(const LogicalLine& line, std::size_t& i, bool key) {
  const std::string& s = line.text;
  std::string out;
  std::size_t escaped_end = 0;  // blanks up to here came from escapes
  while (i < s.size()) {
    char c = s[i];
    if (key && (c == '=' || c == ':' || IsBlank(c))) break;
    ++i;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (i == s.size()) break;
    char e = s[i++];
    switch (e) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        std::optional<std::uint32_t> cp = Hex4(s, i);
        if (!cp) {
          throw FormatError("line " + std::to_string(line.number) +
                            ": malformed \\uXXXX escape");
        }
        i += 4;
        // A surrogate pair written as two escapes makes one character.
        if (*cp >= 0xD800 && *cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
          std::optional<std::uint32_t> lo = Hex4(s, i + 2);
          if (lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
            i += 6;
          }
        }
        AppendUtf8(out, *cp >= 0xD800 && *cp <= 0xDFFF ? 0xFFFD : *cp);
        break;
      }
      default:
        out += e;
    }
    escaped_end = out.size();
  }
  if (!key) {
    while (out.size() > escaped_end && IsBlank(out.back())) out.pop_back();
  }
  return out;
}

}  // namespace

Document ParsePropertiesConfig(std::string_view text) {
  Document doc;
  for (const LogicalLine& line : LogicalLines(text)) {
    std::size_t i = 0;
    std::string key = Decode(line, i, true);
    const std::string& s = line.text;
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i < s.size() && (s[i] == '=' || s[i] == ':')) ++i;
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::string value = Decode(line, i, false);
    SetNested(doc, SplitDots(key), Value(std::move(value)));
  }
  return doc;
}

}  // namespace prefer
