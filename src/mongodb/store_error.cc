/*
 * Gives the error's own message, or its domain and code when that message is empty.
 */
#include "mongodb/store_error.h"

namespace prefer {

std::string StoreErrorText(const bson_error_t& error) {
  std::string text(error.message);
  if (text.empty())
    text = "store error (domain " + std::to_string(error.domain) + ", code " +
           std::to_string(error.code) + ")";
  return text;
}

}  // namespace prefer
