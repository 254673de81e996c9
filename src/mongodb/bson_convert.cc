/*
 * Converts between the program's Document and Value types and libbson's form. Encoding recurses
 * through AppendBsonDocument and AppendBsonValue and reports failure by throwing BsonEncodeError;
 * decoding recurses through DecodeDocument, DecodeElements and BsonToValue and reports it in the
 * returned Result. BsonEncodedSize works out the encoded length without encoding, so its sizes
 * must stay in step with what AppendBsonValue writes. BSON types without a Kind of their own
 * travel as OtherBson and are written back unchanged.
 */
#include "mongodb/bson_convert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <string_view>
#include <vector>
#include <limits>

namespace prefer {
namespace {

// BSON ends a field name with a NUL, so one inside the name would cut it short; libbson takes the
// length as an int, hence the upper bound.
int KeyLength(std::string_view key) {
  if (key.find('\0') != std::string_view::npos) {
    throw BsonEncodeError("field name holds a NUL byte and cannot be stored");
  }
  if (key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw BsonEncodeError("field name too long");
  }
  return static_cast<int>(key.size());
}

// libbson's append functions return false when the document would grow too large; this turns that
// into an exception naming the field.
void Check(bool appended, std::string_view key) {
  if (!appended) {
    throw BsonEncodeError("cannot encode field \"" + std::string(key) +
                          "\": the document exceeds the BSON size limit");
  }
}

void AppendList(bson_t* out, const List& list) {
  // Room for the ten digits of the largest 32-bit index and a NUL. libbson may point `key` at a
  // string of its own instead of at `buf`, so only `key` is used afterwards.
  char buf[16];
  const char* key;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::size_t len = bson_uint32_to_string(static_cast<std::uint32_t>(i), &key,
                                            buf, sizeof buf);
    AppendBsonValue(out, std::string_view(key, len), list[i]);
  }
}

// The reverse of the default case in BsonToValue: opens the one-element document, steps to its
// element and appends that value under the new name.
void AppendOther(bson_t* out, const char* key, int len,
                 const OtherBson& other) {
  // Only a view of the bytes in `other`, which must stay alive until the append; it owns nothing
  // that would need destroying.
  bson_t holder;
  bson_iter_t it;
  const auto* data = reinterpret_cast<const std::uint8_t*>(other.bson.data());
  if (!bson_init_static(&holder, data, other.bson.size()) ||
      !bson_iter_init(&it, &holder) || !bson_iter_next(&it)) {
    throw BsonEncodeError("cannot encode field \"" + std::string(key, len) +
                          "\": damaged BSON value of type " +
                          std::to_string(other.type));
  }
  Check(bson_append_iter(out, key, len, &it), std::string_view(key, len));
}

std::string Damaged(const bson_iter_t& it) {
  return "damaged BSON document near byte " + std::to_string(it.err_off);
}

// Decodes every element after `it` and hands each to `add(key, value)`.
template <class Add>
Status DecodeElements(bson_iter_t* it, Add add) {
  while (bson_iter_next(it)) {
    Result<Value> v = BsonToValue(it);
    if (!v.ok()) return v.status();
    add(std::string_view(bson_iter_key(it), bson_iter_key_len(it)),
        std::move(*v));
  }
  // bson_iter_next returns false both at the end and at damaged data; a nonzero offset tells the
  // second case.
  if (it->err_off != 0) return Status::Error(Damaged(*it));
  return Status::Ok();
}

// Whether two of the document's field names are the same. An open-addressed
// table of field positions by the name's hash: linear in the fields, where
// looking each name up among the ones before it is quadratic.
bool HasRepeatedName(const Document& doc) {
  const std::size_t n = doc.size();
  if (n < 2) return false;
  // A power of two, so that a mask can wrap the position, and at least 2n, so that a probe always
  // meets an empty slot and ends. 100 fields take 256 slots, which fit the array on the stack; 129
  // fields take 512 and go to the heap.
  std::size_t slots = 16;
  while (slots < 2 * n) slots *= 2;
  constexpr std::uint32_t kEmpty = 0xffffffffu;
  std::uint32_t small[256];
  std::vector<std::uint32_t> large;
  std::uint32_t* table = small;
  if (slots > std::size(small)) {
    large.resize(slots);
    table = large.data();
  }
  std::fill(table, table + slots, kEmpty);
  const auto& fields = doc.fields();
  const std::hash<std::string_view> hash;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view name = fields[i].first;
    std::size_t at = hash(name) & (slots - 1);
    while (table[at] != kEmpty) {
      // The names are compared because different names can land on the same slot; in that case the
      // search moves on to the next one.
      if (fields[table[at]].first == name) return true;
      at = (at + 1) & (slots - 1);
    }
    table[at] = static_cast<std::uint32_t>(i);
  }
  return false;
}

Result<Document> DecodeDocument(bson_iter_t* it) {
  // The fields are counted first: the document is allocated once.
  bson_iter_t counting = *it;
  // Counted on a copy, which leaves `it` before the first element. Damage only makes the count
  // smaller here; DecodeElements reports it.
  std::size_t n = 0;
  while (bson_iter_next(&counting)) ++n;
  Document doc;
  doc.Reserve(n);
  Status s = DecodeElements(it, [&doc](std::string_view key, Value v) {
    doc.AppendNew(std::string(key), std::move(v));
  });
  if (!s.ok()) return s;
  if (!HasRepeatedName(doc)) return doc;
  // A name given twice holds its last value at its first place.
  Document unique;
  // For example, {a: 1, b: 2, a: 3} becomes {a: 3, b: 2}.
  for (const auto& [name, value] : doc) unique.Set(name, value);
  return unique;
}

// Declared ahead because ElementSize and ValueSize call each other.
std::size_t ValueSize(const Value& v);

// An element: its type byte, its name and the name's NUL, then its value.
std::size_t ElementSize(std::size_t name_size, const Value& v) {
  // An int32 named "n" takes 1 + 1 + 1 + 4 = 7 bytes.
  return 1 + name_size + 1 + ValueSize(v);
}

// The digits of `i` written as an array index name.
std::size_t IndexNameSize(std::size_t i) {
  std::size_t digits = 1;
  // One digit more for each division by ten: 9 gives 1, 10 gives 2 and 105 gives 3.
  for (; i >= 10; i /= 10) ++digits;
  return digits;
}

std::size_t ValueSize(const Value& v) {
  switch (v.kind()) {
    case Kind::kAbsent:
      // A null consists of its type byte and name alone, which ElementSize has counted.
      return 0;
    case Kind::kText:
      // A 4-byte length, the text and a closing NUL.
      return 4 + v.text().size() + 1;
    case Kind::kInt32:
      return 4;
    case Kind::kInt64:
    case Kind::kReal:
    case Kind::kDateTime:
      return 8;
    case Kind::kBool:
      return 1;
    case Kind::kObjectId:
      return 12;
    case Kind::kList: {
      // An array is stored as a document whose names are the indexes, so it too has a 4-byte
      // length and a terminator. A list of one int32 takes 5 + 7 = 12 bytes.
      std::size_t n = 4 + 1;
      const List& list = v.list();
      for (std::size_t i = 0; i < list.size(); ++i) {
        n += ElementSize(IndexNameSize(i), list[i]);
      }
      return n;
    }
    case Kind::kDocument:
      return BsonEncodedSize(v.document());
    case Kind::kOther: {
      // Held as the document {"": value}: its length, type byte, empty
      // name's NUL and terminator are not the value's.
      const std::size_t held = v.other().bson.size();
      // A 16-byte value is held in 4 + 1 + 1 + 16 + 1 = 23 bytes, and 23 - 7 gives 16 again. The
      // test keeps a shorter holding from wrapping around to a huge size.
      return held >= 7 ? held - 7 : 0;
    }
  }
  return 0;
}

}  // namespace

std::size_t BsonEncodedSize(const Document& doc) {
  // The length field and the terminator; an empty document is these 5 bytes.
  std::size_t n = 4 + 1;
  for (const auto& [name, value] : doc) n += ElementSize(name.size(), value);
  return n;
}

// The name need not end in a NUL, since its length is passed along. An absent value is written as
// a null, not left out.
void AppendBsonValue(bson_t* out, std::string_view key_view, const Value& v) {
  const int len = KeyLength(key_view);
  const char* key = key_view.data();
  bool ok = true;
  switch (v.kind()) {
    case Kind::kAbsent:
      ok = bson_append_null(out, key, len);
      break;
    case Kind::kText:
      // The length is passed as an int, so a longer text is refused before the cast and reported
      // by Check below.
      if (v.text().size() >
          static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        ok = false;
      } else {
        ok = bson_append_utf8(out, key, len, v.text().data(),
                              static_cast<int>(v.text().size()));
      }
      break;
    case Kind::kInt32:
      ok = bson_append_int32(out, key, len, v.int32());
      break;
    case Kind::kInt64:
      ok = bson_append_int64(out, key, len, v.int64());
      break;
    case Kind::kReal:
      ok = bson_append_double(out, key, len, v.real());
      break;
    case Kind::kBool:
      ok = bson_append_bool(out, key, len, v.boolean());
      break;
    case Kind::kObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.object_id().bytes.data(), 12);
      ok = bson_append_oid(out, key, len, &oid);
      break;
    }
    case Kind::kDateTime:
      ok = bson_append_date_time(out, key, len, v.date_time().millis);
      break;
    case Kind::kList: {
      bson_t child;
      ok = bson_append_array_begin(out, key, len, &child);
      if (ok) {
        // Between begin and end `out` must not be appended to directly; the end call completes the
        // array within it.
        AppendList(&child, v.list());
        ok = bson_append_array_end(out, &child);
      }
      break;
    }
    case Kind::kDocument: {
      bson_t child;
      ok = bson_append_document_begin(out, key, len, &child);
      if (ok) {
        AppendBsonDocument(&child, v.document());
        ok = bson_append_document_end(out, &child);
      }
      break;
    }
    case Kind::kOther:
      // Checks its own append, so `ok` stays true here.
      AppendOther(out, key, len, v.other());
      break;
  }
  Check(ok, key_view);
}

void AppendBsonDocument(bson_t* out, const Document& doc) {
  for (const auto& [name, value] : doc) AppendBsonValue(out, name, value);
}

Result<Document> BsonToDocument(const bson_t* in) {
  bson_iter_t it;
  if (!bson_iter_init(&it, in)) return Status::Error("damaged BSON document");
  return DecodeDocument(&it);
}

// Reads the element the iterator stands on and does not advance it; bson_iter_next must have
// succeeded first.
Result<Value> BsonToValue(const bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_UTF8: {
      std::uint32_t len = 0;
      const char* s = bson_iter_utf8(it, &len);
      // Built with the stored length, so NUL bytes within the text are kept.
      return Value(std::string(s, len));
    }
    case BSON_TYPE_INT32:
      return Value(static_cast<std::int32_t>(bson_iter_int32(it)));
    case BSON_TYPE_INT64:
      return Value(static_cast<std::int64_t>(bson_iter_int64(it)));
    case BSON_TYPE_DOUBLE:
      return Value(bson_iter_double(it));
    case BSON_TYPE_BOOL:
      return Value(bson_iter_bool(it));
    case BSON_TYPE_NULL:
      return Value();
    case BSON_TYPE_OID: {
      ObjectId id;
      std::memcpy(id.bytes.data(), bson_iter_oid(it)->bytes, 12);
      return Value(id);
    }
    case BSON_TYPE_DATE_TIME:
      return Value(DateTime{bson_iter_date_time(it)});
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      // The child has its own position, so the caller's iterator stays on this element.
      if (!bson_iter_recurse(it, &child)) {
        return Status::Error("damaged embedded document");
      }
      Result<Document> doc = DecodeDocument(&child);
      if (!doc.ok()) return doc.status();
      return Value(std::move(*doc));
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!bson_iter_recurse(it, &child)) {
        return Status::Error("damaged array");
      }
      List list;
      // The index names are ignored: the elements' order alone gives their places in the list.
      Status s = DecodeElements(&child, [&list](std::string_view, Value v) {
        list.push_back(std::move(v));
      });
      if (!s.ok()) return s;
      return Value(std::move(list));
    }
    default: {
      // Carried unchanged as the one-element document {"": value}.
      bson_t holder = BSON_INITIALIZER;
      if (!bson_append_iter(&holder, "", 0, it)) {
        bson_destroy(&holder);
        return Status::Error("damaged BSON value of type " +
                             std::to_string(bson_iter_type(it)));
      }
      OtherBson other;
      other.type = static_cast<std::uint8_t>(bson_iter_type(it));
      // Copied out before the holder is destroyed, as the data pointer refers to the holder's own
      // memory.
      other.bson.assign(reinterpret_cast<const char*>(bson_get_data(&holder)),
                        holder.len);
      bson_destroy(&holder);
      return Value(std::move(other));
    }
  }
}

}  // namespace prefer
