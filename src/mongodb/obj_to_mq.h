// Document arguments of the store operations: filters, updates, sort orders
// and projections may be given as documents or as JSON texts. These turn such
// an argument into the document sent to the store. Pure; any thread.
#ifndef PREFER_MONGODB_OBJ_TO_MQ_H_
#define PREFER_MONGODB_OBJ_TO_MQ_H_

#include <stdexcept>
#include <string_view>

#include "common/value.h"

namespace prefer {

// Raised when a filter text's `_id` document holds a member that is not a
// text. The operation's guard stops it and the operation gives its failure
// result.
class StoreArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The document of `v`:
//  - a document: a copy of it (operations encode a document argument
//    directly, without this copy, and Save writes `_id` into the caller's own);
//  - a text: apostrophes replaced by double quotes, read as a JSON object
//    with every number a real, members in the order of the text; a text that
//    is no JSON object gives an empty document, silently;
//  - anything else: an empty document.
// In filter mode, for a text only, an `_id` holding a text becomes the
// ObjectID of that text (all zero when invalid), and an `_id` holding a
// document has each member's text replaced by its ObjectID.
// Throws StoreArgumentError when such a member is not a text.
Document ObjToMQ(const Value& v, bool filter_mode);
// ObjToMQ in filter mode.
Document ObjToM(const Value& v);
// ObjToMQ in projection mode.
Document ObjToOth(const Value& v);

// The document of a JSON text after the apostrophe rule, without the `_id`
// conversion; an empty document when the text is no JSON object.
Document ParseArgumentText(std::string_view text);

}  // namespace prefer

#endif  // PREFER_MONGODB_OBJ_TO_MQ_H_
