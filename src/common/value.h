// Value and Document: the value model of stored documents and configuration
// files. A Value is one of the kinds below; a Document maps field names to
// values and keeps the order in which fields were added (the order matters
// only where a sort order is given as text). Both are plain value types:
// copies are deep, and an object belongs to whoever holds it. Not locked: a
// Value may be read from many threads, written from one.
#ifndef PREFER_COMMON_VALUE_H_
#define PREFER_COMMON_VALUE_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace prefer {

// A 12-byte record identifier.
struct ObjectId {
  std::array<std::uint8_t, 12> bytes{};
  friend bool operator==(const ObjectId&, const ObjectId&) = default;
  friend auto operator<=>(const ObjectId&, const ObjectId&) = default;
};

// Milliseconds since 1970-01-01T00:00:00Z.
struct DateTime {
  std::int64_t millis = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Any other BSON type, carried unchanged: `bson` holds a one-element BSON
// document {"": value}, so the value can be written back exactly as read.
struct OtherBson {
  std::uint8_t type = 0;  // the BSON type byte
  std::string bson;
  friend bool operator==(const OtherBson&, const OtherBson&) = default;
};

class Value;
class Document;
using List = std::vector<Value>;

enum class Kind {
  kAbsent,
  kText,
  kInt32,
  kInt64,
  kReal,
  kBool,
  kObjectId,
  kDateTime,
  kList,
  kDocument,
  kOther,
};

// Field names to values, in insertion order. Lookups are linear: documents in
// this system hold tens of fields, where a scan beats hashing.
class Document {
 public:
  using Field = std::pair<std::string, Value>;

  Document() = default;
  Document(std::initializer_list<Field> fields);

  // The value under `name`, or nullptr when the field is missing. A present
  // field may hold an absent value (a stored null).
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // The value under `name`; an absent value when the field is missing.
  const Value& Get(std::string_view name) const;
  // True when the field is present and its value is not absent.
  bool Holds(std::string_view name) const;

  // Sets `name`, replacing the value in place when present (keeping its
  // position), appending otherwise.
  void Set(std::string name, Value value);
  // Appends `name` without looking for it first. REQUIRES: `name` is not
  // present (a parser that tracks the keys it has seen; Set is linear, and a
  // mapping of many keys built with it would take quadratic time).
  void AppendNew(std::string name, Value value);
  // Room for `n` fields without growing (defined below Value, as empty()).
  void Reserve(std::size_t n);
  // Removes `name`; returns whether it was present.
  bool Erase(std::string_view name);

  // Defined below Value: clang instantiates the field type here already.
  bool empty() const;
  std::size_t size() const;
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  auto begin() { return fields_.begin(); }
  auto end() { return fields_.end(); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

class Value {
 public:
  // Absent.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(const char* text) : v_(std::string(text)) {}
  Value(std::string text) : v_(std::move(text)) {}
  Value(std::string_view text) : v_(std::string(text)) {}
  Value(std::int32_t n) : v_(n) {}
  Value(std::int64_t n) : v_(n) {}
  Value(double r) : v_(r) {}
  Value(bool b) : v_(b) {}
  Value(ObjectId id) : v_(id) {}
  Value(DateTime t) : v_(t) {}
  Value(List list) : v_(std::move(list)) {}
  Value(Document doc) : v_(std::move(doc)) {}
  Value(OtherBson other) : v_(std::move(other)) {}

  // A score, flag or count: 32-bit when it fits, 64-bit otherwise.
  static Value SmallestInt(std::int64_t n);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_absent() const { return kind() == Kind::kAbsent; }
  bool is_text() const { return kind() == Kind::kText; }
  bool is_int32() const { return kind() == Kind::kInt32; }
  bool is_int64() const { return kind() == Kind::kInt64; }
  bool is_integer() const { return is_int32() || is_int64(); }
  bool is_real() const { return kind() == Kind::kReal; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_object_id() const { return kind() == Kind::kObjectId; }
  bool is_date_time() const { return kind() == Kind::kDateTime; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_document() const { return kind() == Kind::kDocument; }
  bool is_other() const { return kind() == Kind::kOther; }

  // REQUIRES: the matching kind.
  const std::string& text() const { return std::get<std::string>(v_); }
  std::int32_t int32() const { return std::get<std::int32_t>(v_); }
  std::int64_t int64() const { return std::get<std::int64_t>(v_); }
  // Either integer width, widened.
  std::int64_t integer() const { return is_int32() ? int32() : int64(); }
  double real() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  const ObjectId& object_id() const { return std::get<ObjectId>(v_); }
  const DateTime& date_time() const { return std::get<DateTime>(v_); }
  const List& list() const { return std::get<List>(v_); }
  List& list() { return std::get<List>(v_); }
  const Document& document() const { return std::get<Document>(v_); }
  Document& document() { return std::get<Document>(v_); }
  const OtherBson& other() const { return std::get<OtherBson>(v_); }

 private:
  std::variant<std::monostate, std::string, std::int32_t, std::int64_t, double,
               bool, ObjectId, DateTime, List, Document, OtherBson>
      v_;
};

// Value equality as the "equal" check uses it: same kind and same value;
// integers only of the same width; reals by IEEE comparison (NaN equals
// nothing); two absent values are equal. Lists and documents compare
// element by element with this same rule (documents by field name, ignoring
// order); other BSON values byte for byte.
bool ValueEquals(const Value& a, const Value& b);

// The kind of `v` in words for messages: "null", "a text", "an integer",
// "a real", "a truth value", "an ObjectID", "a date-time", "a list",
// "a mapping", "a value of another kind".
const char* KindPhrase(const Value& v);

inline bool Document::empty() const { return fields_.empty(); }
inline std::size_t Document::size() const { return fields_.size(); }
inline void Document::Reserve(std::size_t n) { fields_.reserve(n); }

}  // namespace prefer

#endif  // PREFER_COMMON_VALUE_H_
