// The one place where libmongoc/libbson errors become text. Pure; any thread.
#ifndef PREFER_MONGODB_STORE_ERROR_H_
#define PREFER_MONGODB_STORE_ERROR_H_

#include <bson/bson.h>

#include <string>

namespace prefer {

// The message of a client error, as it follows the log words of the
// operations ("统计错误 <text>").
std::string StoreErrorText(const bson_error_t& error);

// Why a store refused the node, in the node's words, when `text` (a store
// error's text) is a refusal of the credentials or of the TLS handshake:
// "authentication failed: ...", "TLS ...", or, for a connection that `tls`
// says is plain and that the store closed unanswered, a hint that the store
// may require TLS. Empty for any other failure (a store down or slow).
std::string StoreRefusal(const std::string& text, bool tls);

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_ERROR_H_
