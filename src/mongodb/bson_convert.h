// Conversion between BSON and the value model. Encoding writes every kind;
// decoding keeps int32 and int64 apart, reads BSON null as a present field
// holding an absent value, and carries any other BSON type unchanged as
// OtherBson. Pure; any thread.
#ifndef PREFER_MONGODB_BSON_CONVERT_H_
#define PREFER_MONGODB_BSON_CONVERT_H_

#include <bson/bson.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/status.h"
#include "common/value.h"

namespace prefer {

// A value that BSON cannot hold: a field name with a NUL byte, a document
// beyond BSON's size limit, or a damaged OtherBson.
class BsonEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends `v` to `out` under `key`; an absent value is written as null.
// Throws BsonEncodeError.
void AppendBsonValue(bson_t* out, std::string_view key, const Value& v);
// Appends every field of `doc` to `out`, in the document's order.
// REQUIRES: `out` is initialised. Throws BsonEncodeError.
void AppendBsonDocument(bson_t* out, const Document& doc);

// The bytes AppendBsonDocument would give `doc` as a whole BSON document
// (length, elements, terminator), counted without encoding it. Encodable
// documents only: what AppendBsonDocument would refuse is counted as if it
// were written.
std::size_t BsonEncodedSize(const Document& doc);

// Decodes a whole document; fails, saying where, when the BSON is damaged.
Result<Document> BsonToDocument(const bson_t* in);
// Decodes the value at `it`; fails when it is damaged.
Result<Value> BsonToValue(const bson_iter_t* it);

}  // namespace prefer

#endif  // PREFER_MONGODB_BSON_CONVERT_H_
