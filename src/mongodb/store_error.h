// The one place where libmongoc/libbson errors become text. Pure; any thread.
#ifndef PREFER_MONGODB_STORE_ERROR_H_
#define PREFER_MONGODB_STORE_ERROR_H_

#include <bson/bson.h>

#include <string>

namespace prefer {

// The message of a client error, as it follows the log words of the
// operations ("统计错误 <text>").
std::string StoreErrorText(const bson_error_t& error);

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_ERROR_H_
