/*
 * Writes values as text in two forms, each by a recursive walk that appends to one output string.
 * AppendCompact can fail, and a failure deep inside ends the whole walk, so CompactJson gives
 * nothing rather than a partial text; AppendLog has a text for each kind and reports no failure.
 * Both take document fields through SortedFields, so the order in which fields are stored does not
 * show in the result. AppendJsonString quotes and escapes for the compact form, while the log form
 * writes texts raw.
 */
#include "common/json_form.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/object_id.h"
#include "common/other_bson.h"
#include "common/real_format.h"
#include "common/utf8.h"

namespace prefer {

namespace {

// The decimal digits of `n`, as std::to_string writes them, without a
// string of their own.
void AppendInteger(std::string& out, std::int64_t n) {
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out.append(digits, end);
}

constexpr char kHexDigits[] = "0123456789abcdef";

// Fields of a document in ascending byte order of their names (std::string
// compares as unsigned bytes).
std::vector<const Document::Field*> SortedFields(const Document& doc) {
  // The pointers refer into `doc`, so the result must not outlive it or be used after it changes.
  std::vector<const Document::Field*> fields;
  fields.reserve(doc.size());
  for (const auto& f : doc) fields.push_back(&f);
  std::sort(fields.begin(), fields.end(),
            [](const Document::Field* a, const Document::Field* b) {
              return a->first < b->first;
            });
  return fields;
}

// The UTC time of a date-time as 2024-05-01T08:00:00Z, with the fraction of
// a second (trailing zeros dropped) only when there is one. nullopt when the
// year lies outside 0000-9999, which four digits cannot hold.
std::optional<std::string> UtcText(std::int64_t millis) {
  using namespace std::chrono;
  constexpr std::int64_t kMillisPerDay = 86400000;
  std::int64_t days = millis / kMillisPerDay;
  std::int64_t rest = millis % kMillisPerDay;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. Moving one day back
  // makes it a time of day: -1 ms gives day 0, rest -1, then day -1, rest 86399999, which is
  // 1969-12-31T23:59:59.999Z.
  if (rest < 0) {
    rest += kMillisPerDay;
    --days;
  }
  // Days from 1970-01-01 to 0000-01-01 and to 10000-01-01.
  constexpr std::int64_t kFirstDay = -719528;
  constexpr std::int64_t kPastLastDay = 2932897;
  // This must come before the calendar conversion: an extreme `millis` gives a day count far
  // beyond the years that year_month_day can represent, and the digit writing below needs a year
  // of 0 to 9999.
  if (days < kFirstDay || days >= kPastLastDay) return std::nullopt;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  const int year = static_cast<int>(ymd.year());
  const unsigned month = static_cast<unsigned>(ymd.month());
  const unsigned day = static_cast<unsigned>(ymd.day());
  const auto ms = static_cast<unsigned>(rest % 1000);
  const auto secs = static_cast<unsigned>(rest / 1000);

  char buf[32];
  // Needs n below 100, or the first character would not be a digit. The range check keeps year /
  // 100 at 99 or less, and `secs` is at most 86399, giving 23:59:59.
  auto two = [](char* p, unsigned n) {
    p[0] = static_cast<char>('0' + n / 10);
    p[1] = static_cast<char>('0' + n % 10);
  };
  const auto y = static_cast<unsigned>(year);
  two(buf, y / 100);
  two(buf + 2, y % 100);
  buf[4] = '-';
  two(buf + 5, month);
  buf[7] = '-';
  two(buf + 8, day);
  buf[10] = 'T';
  two(buf + 11, secs / 3600);
  buf[13] = ':';
  two(buf + 14, secs / 60 % 60);
  buf[16] = ':';
  two(buf + 17, secs % 60);
  // The 19 characters up to the seconds are all set above; `buf` has no terminating zero, so the
  // length is passed.
  std::string out(buf, 19);
  if (ms != 0) {
    out += '.';
    // Leading zeros stay and trailing ones go: 500 ms gives .5, 50 ms gives .05 and 7 ms gives
    // .007.
    out += static_cast<char>('0' + ms / 100);
    if (ms % 100 != 0) out += static_cast<char>('0' + ms / 10 % 10);
    if (ms % 10 != 0) out += static_cast<char>('0' + ms % 10);
  }
  out += 'Z';
  return out;
}

// Appends the compact JSON form of `v`; false when there is none.
bool AppendCompact(std::string& out, const Value& v) {
  // On false, `out` keeps what was written up to the failing element, so a caller must discard it,
  // as CompactJson does.
  switch (v.kind()) {
    case Kind::kAbsent:
      out += "null";
      return true;
    case Kind::kText:
      AppendJsonString(out, v.text());
      return true;
    case Kind::kInt32:
    case Kind::kInt64:
      AppendInteger(out, v.integer());
      return true;
    case Kind::kReal:
      // JSON has no way to write NaN or infinity.
      if (!std::isfinite(v.real())) return false;
      out += RealJson(v.real());
      return true;
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return true;
    case Kind::kObjectId:
      // Written as a plain string, so a reader of the JSON cannot tell an ObjectID from a text
      // with the same hex digits. Hex digits need no escaping.
      out += '"';
      out += ObjectIdHex(v.object_id());
      out += '"';
      return true;
    case Kind::kDateTime: {
      auto text = UtcText(v.date_time().millis);
      if (!text) return false;
      out += '"';
      out += *text;
      out += '"';
      return true;
    }
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out += ',';
        first = false;
        if (!AppendCompact(out, e)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::kDocument: {
      out += '{';
      bool first = true;
      for (const Document::Field* f : SortedFields(v.document())) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, f->first);
        out += ':';
        if (!AppendCompact(out, f->second)) return false;
      }
      out += '}';
      return true;
    }
    case Kind::kOther:
      out += OtherBsonJson(v.other());
      return true;
  }
  return false;
}

// For people to read, not to parse back: texts are neither quoted nor escaped, so a list of "a"
// and "b" and a list of the single text "a b" both give [a b]. Unlike the compact form, a
// date-time is its plain millisecond count, which exists for any year.
void AppendLog(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      out += "<nil>";
      return;
    case Kind::kText:
      out += v.text();
      return;
    case Kind::kInt32:
    case Kind::kInt64:
      AppendInteger(out, v.integer());
      return;
    case Kind::kReal:
      out += RealLog(v.real());
      return;
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Kind::kObjectId:
      out += "ObjectID(\"";
      out += ObjectIdHex(v.object_id());
      out += "\")";
      return;
    case Kind::kDateTime:
      out += std::to_string(v.date_time().millis);
      return;
    case Kind::kList: {
      out += '[';
      bool first = true;
      for (const Value& e : v.list()) {
        if (!first) out += ' ';
        first = false;
        AppendLog(out, e);
      }
      out += ']';
      return;
    }
    case Kind::kDocument: {
      out += "map[";
      bool first = true;
      for (const Document::Field* f : SortedFields(v.document())) {
        if (!first) out += ' ';
        first = false;
        out += f->first;
        out += ':';
        AppendLog(out, f->second);
      }
      out += ']';
      return;
    }
    case Kind::kOther:
      // A decimal appears as its bare number; other kinds kept unchanged look the same as in the
      // compact form.
      if (auto decimal = DecimalText(v.other())) {
        out += *decimal;
      } else {
        out += OtherBsonJson(v.other());
      }
      return;
  }
}

}  // namespace

std::optional<std::string> CompactJson(const Value& v) {
  std::string out;
  if (!AppendCompact(out, v)) return std::nullopt;
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the ASCII test below;
    // the unsigned value also keeps the shift for the hex digits right.
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<std::uint8_t>(text[i + 1]) == 0x80 &&
        (static_cast<std::uint8_t>(text[i + 2]) & 0xFE) == 0xA8) {
      // Masking with 0xFE clears the lowest bit, so A8 and A9 both match. Testing n == 3 first
      // ensures that the two bytes after `c` exist.
      out += static_cast<std::uint8_t>(text[i + 2]) == 0xA8 ? "\\u2028"
                                                            : "\\u2029";
    } else {
      out.append(text, i, n);
    }
    i += n;
  }
  out += '"';
}

std::string LogText(const Value& v) {
  std::string out;
  AppendLog(out, v);
  return out;
}

void AppendLogText(std::string& out, const Value& v) { AppendLog(out, v); }

}  // namespace prefer
