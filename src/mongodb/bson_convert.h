// Conversion between BSON and the value model. Encoding writes every kind;
// decoding keeps int32 and int64 apart, reads BSON null as a present field
// holding an absent value, and carries any other BSON type unchanged as
// OtherBson. Pure; any thread.
#ifndef PREFER_MONGODB_BSON_CONVERT_H_
#define PREFER_MONGODB_BSON_CONVERT_H_

#include <bson/bson.h>

#include <stdexcept>
#include <string>
#include <string_view>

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

// Decodes a whole document into `out` (which is cleared first). Returns false
// and sets `error` when the BSON is damaged.
bool BsonToDocument(const bson_t* in, Document* out, std::string* error);
// Decodes the value at `it`. Returns false and sets `error` when damaged.
bool BsonToValue(const bson_iter_t* it, Value* out, std::string* error);

}  // namespace prefer

#endif  // PREFER_MONGODB_BSON_CONVERT_H_
