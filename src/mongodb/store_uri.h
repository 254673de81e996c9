// The client settings of a store handle as a libmongoc URI. Seeds go into the
// URI with every character but letters, digits and ".-_~:[]" percent-escaped,
// so no setting can add options, credentials or hosts; every other setting
// goes through the URI setters. Pure; any thread.
#ifndef PREFER_MONGODB_STORE_URI_H_
#define PREFER_MONGODB_STORE_URI_H_

#include <string>
#include <string_view>
#include <vector>

#include "mongodb/mongo_raii.h"

namespace prefer {

struct StoreUriSettings {
  std::string_view addr;  // seeds separated by commas
  std::int64_t size = 0;
  std::string_view user;
  std::string_view password;
  std::string_view repl_set;
  bool direct = false;
};

// The seed pieces: `addr` split at every comma, untrimmed, empty pieces kept.
std::vector<std::string> SplitSeeds(std::string_view addr);
// The URI of the settings, or nullptr with `error` set (libmongoc refuses an
// empty seed, a port outside 1..65535, ...). Never puts the password in
// `error`.
UriPtr BuildStoreUri(const StoreUriSettings& s, std::string* error);

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_URI_H_
