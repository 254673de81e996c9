/*
 * Converts a value by switching on its kind, so the same content can read differently for each
 * target. For the numeric targets, texts and decimals go through the number parsers; for text,
 * lists and documents are written by CompactJson, with LogText as the fallback. ToTextList builds
 * on the others: ToBool decides whether a scalar counts, and ToText or ObjToString writes the
 * elements. The functions share no changing state, only the constant table of false words.
 */
#include "common/coercions.h"

#include <cmath>
#include <optional>

#include "common/json_form.h"
#include "common/json_read.h"
#include "common/number_text.h"
#include "common/other_bson.h"
#include "common/real_format.h"

namespace prefer {

namespace {

// Lower-cases ASCII letters only: the words ToBool looks for are ASCII, and
// no other character lower-cases to one of their letters.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The real a kept-unchanged BSON value stands for: only a decimal has one.
std::optional<double> OtherAsReal(const OtherBson& other) {
  if (auto text = DecimalText(other)) return ParseRealText(*text);
  return std::nullopt;
}

// Entries must stay in lower case: ToBool lower-cases its text before comparing, so an entry with
// a capital letter would never match.
constexpr std::string_view kFalseTexts[] = {"", "0", "no", "off", "false"};

}  // namespace

std::span<const std::string_view> FalseTexts() { return kFalseTexts; }

std::string ObjToString(const Value& v) {
  return v.is_text() ? v.text() : std::string();
}

std::string ToText(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return std::string();
    case Kind::kText:
      return v.text();
    case Kind::kInt32:
    case Kind::kInt64:
      return std::to_string(v.integer());
    case Kind::kReal:
      return RealPositional(v.real());
    case Kind::kBool:
      return v.boolean() ? "true" : "false";
    case Kind::kObjectId:
    case Kind::kDateTime:
    case Kind::kOther:
      // A date-time on its own reads differently from one inside a list: 0 ms gives 0 here, while
      // a list holding it gives ["1970-01-01T00:00:00Z"], because CompactJson writes the elements.
      return LogText(v);
    case Kind::kList:
    case Kind::kDocument:
      // There is no JSON form when a real anywhere inside is not finite or a date-time lies
      // outside years 0000-9999; the whole value, not just that element, then takes the log form.
      if (auto json = CompactJson(v)) return *std::move(json);
      return LogText(v);
  }
  return std::string();
}

std::int64_t ToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return v.boolean() ? 1 : 0;
    case Kind::kInt32:
    case Kind::kInt64:
      return v.integer();
    case Kind::kReal:
      return TruncateReal(v.real());
    case Kind::kDateTime:
      return v.date_time().millis;
    case Kind::kText:
      return TextToInt(v.text());
    case Kind::kOther:
      // Of the kinds kept unchanged, only a decimal holds a number; the others give 0.
      if (auto text = DecimalText(v.other())) return TextToInt(*text);
      return 0;
    default:
      return 0;
  }
}

double ToFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt32:
    case Kind::kInt64:
      return static_cast<double>(v.integer());
    case Kind::kReal:
      return v.real();
    case Kind::kBool:
      return v.boolean() ? 1 : 0;
    case Kind::kDateTime:
      return static_cast<double>(v.date_time().millis);
    case Kind::kText:
      return ParseRealText(v.text()).value_or(0);
    case Kind::kOther:
      return OtherAsReal(v.other()).value_or(0);
    default:
      return 0;
  }
}

bool ToBool(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return false;
    case Kind::kBool:
      return v.boolean();
    case Kind::kText: {
      const std::string lower = AsciiLower(v.text());
      // The whole text must match, without trimming or number parsing: "OFF" is false, but " no"
      // and "0.0" are true.
      for (std::string_view word : kFalseTexts) {
        if (lower == word) return false;
      }
      return true;
    }
    case Kind::kInt32:
    case Kind::kInt64:
      return v.integer() != 0;
    case Kind::kDateTime:
      return v.date_time().millis != 0;
    case Kind::kReal:
      return v.real() != 0;  // NaN compares unequal to 0, so it is true
    case Kind::kObjectId:
      return true;
    case Kind::kList:
      return !v.list().empty();
    case Kind::kDocument:
      return !v.document().empty();
    case Kind::kOther:
      // undefined is BSON's other null; a decimal is true when not zero.
      if (v.other().type == kBsonUndefined) return false;
      if (auto r = OtherAsReal(v.other())) return *r != 0;
      return true;
  }
  return false;
}

std::vector<std::string> ToTextList(const Value& v) {
  std::vector<std::string> out;
  switch (v.kind()) {
    case Kind::kAbsent:
      return out;
    case Kind::kList:
      out.reserve(v.list().size());
      for (const Value& e : v.list()) out.push_back(ToText(e));
      return out;
    case Kind::kText: {
      const std::string& text = v.text();
      if (text.empty()) return out;
      Result<Value> parsed = ParseJson(text, JsonNumbers::kReals);
      if (parsed.ok() && parsed->is_list()) {
        out.reserve(parsed->list().size());
        // Elements that are not texts keep their place as empty texts: the text ["a",1] gives "a"
        // and "", whereas a list value with the same elements gives "a" and "1" through ToText.
        for (const Value& e : parsed->list()) out.push_back(ObjToString(e));
        return out;
      }
      // Reached both by text that is not JSON and by JSON that is not a list, so "12" stays one
      // element, and so does "0", although the integer 0 gives no element.
      out.push_back(text);
      return out;
    }
    case Kind::kDocument:
      // Skips the ToBool test of the default case, so an empty document still gives one element,
      // "{}".
      out.push_back(ToText(v));
      return out;
    default:
      // Numbers, truth values, date-times, ObjectIDs and the other BSON kinds:
      // nothing when they read as zero or false, else their text.
      if (ToBool(v)) out.push_back(ToText(v));
      return out;
  }
}

}  // namespace prefer
