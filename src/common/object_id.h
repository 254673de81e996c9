// Record identifiers: the 24-character lower-case hexadecimal text form and
// generation of new identifiers (4 bytes of seconds, 5 random bytes fixed for
// the process, a 3-byte counter from a random start). Thread-safe.
#ifndef PREFER_COMMON_OBJECT_ID_H_
#define PREFER_COMMON_OBJECT_ID_H_

#include <optional>
#include <string>
#include <string_view>

#include "common/value.h"

namespace prefer {

// The identifier text of an ObjectID; a text value unchanged and unchecked;
// the empty text for anything else.
std::string BsonIdToSId(const Value& v);
// The ObjectID of 24 hexadecimal digits (either case); the all-zero ObjectID
// for any other text, the empty text included.
ObjectId StringTOBsonId(std::string_view text);
// The ObjectID of `text`, or nullopt when it is not 24 hexadecimal digits.
std::optional<ObjectId> ParseObjectId(std::string_view text);
// True for 24 hexadecimal digits: a usable record identifier text.
bool IsRecordIdText(std::string_view text);
// 24 lower-case hexadecimal characters.
std::string ObjectIdHex(const ObjectId& id);
// A new identifier.
ObjectId NewObjectId();

}  // namespace prefer

#endif  // PREFER_COMMON_OBJECT_ID_H_
