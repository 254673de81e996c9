/*
 * Implements field lookup and editing for documents, plus equality and naming of value kinds. A
 * document is a vector of fields scanned from the front, and Get, Holds and Set all build on Find.
 * Equality recurses through lists and documents and uses Find to match fields by name.
 */
#include "common/value.h"

#include <algorithm>
#include <limits>

namespace prefer {

namespace {
// Get returns a reference, so a missing field needs an object that outlives the call; this one is
// shared by all documents.
const Value kAbsent;
}  // namespace

Document::Document(std::initializer_list<Field> fields) {
  // Going through Set means a repeated name keeps its first position but takes the last value.
  for (const auto& f : fields) Set(f.first, f.second);
}

const Value* Document::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

// The pointer goes into the field vector, so appending or erasing a field may invalidate it.
Value* Document::Find(std::string_view name) {
  for (auto& f : fields_) {
    if (f.first == name) return &f.second;
  }
  return nullptr;
}

const Value& Document::Get(std::string_view name) const {
  const Value* v = Find(name);
  return v ? *v : kAbsent;
}

bool Document::Holds(std::string_view name) const {
  const Value* v = Find(name);
  return v != nullptr && !v->is_absent();
}

void Document::Set(std::string name, Value value) {
  if (Value* v = Find(name)) {
    *v = std::move(value);
    return;
  }
  fields_.emplace_back(std::move(name), std::move(value));
}

void Document::AppendNew(std::string name, Value value) {
  // A duplicate added here would be hidden from Find, which stops at the first match, and would
  // break the name matching in ValueEquals.
  fields_.emplace_back(std::move(name), std::move(value));
}

bool Document::Erase(std::string_view name) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return f.first == name; });
  if (it == fields_.end()) return false;
  // Later fields shift down one place, so the remaining order is kept.
  fields_.erase(it);
  return true;
}

Value Value::SmallestInt(std::int64_t n) {
  // 2147483647 is stored as 32-bit, 2147483648 as 64-bit.
  if (n >= std::numeric_limits<std::int32_t>::min() &&
      n <= std::numeric_limits<std::int32_t>::max()) {
    return Value(static_cast<std::int32_t>(n));
  }
  return Value(n);
}

bool ValueEquals(const Value& a, const Value& b) {
  // Equal kinds make the accessors below valid for both sides. It also means a 32-bit 5 differs
  // from a 64-bit 5.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::kAbsent:
      return true;
    case Kind::kText:
      return a.text() == b.text();
    case Kind::kInt32:
      return a.int32() == b.int32();
    case Kind::kInt64:
      return a.int64() == b.int64();
    case Kind::kReal:
      return a.real() == b.real();
    case Kind::kBool:
      return a.boolean() == b.boolean();
    case Kind::kObjectId:
      return a.object_id() == b.object_id();
    case Kind::kDateTime:
      return a.date_time() == b.date_time();
    case Kind::kList: {
      const List& x = a.list();
      const List& y = b.list();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ValueEquals(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::kDocument: {
      const Document& x = a.document();
      const Document& y = b.document();
      // With equal sizes and unique names, finding each field of x in y is enough; no second pass
      // from y to x is needed.
      if (x.size() != y.size()) return false;
      for (const auto& [name, v] : x) {
        const Value* w = y.Find(name);
        if (w == nullptr || !ValueEquals(v, *w)) return false;
      }
      return true;
    }
    case Kind::kOther:
      return a.other() == b.other();
  }
  return false;
}

const char* KindPhrase(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      return "null";
    case Kind::kText:
      return "a text";
    case Kind::kInt32:
    case Kind::kInt64:
      return "an integer";
    case Kind::kReal:
      return "a real";
    case Kind::kBool:
      return "a truth value";
    case Kind::kObjectId:
      return "an ObjectID";
    case Kind::kDateTime:
      return "a date-time";
    case Kind::kList:
      return "a list";
    case Kind::kDocument:
      return "a mapping";
    case Kind::kOther:
      return "a value of another kind";
  }
  return "a value";
}

}  // namespace prefer
