// The client settings of a store handle as a libmongoc URI. Seeds go into the
// URI with every character but letters, digits and ".-_~:[]" percent-escaped,
// so no setting can add options, credentials or hosts; every other setting
// goes through the URI setters. Pure; any thread.
#ifndef PREFER_MONGODB_STORE_URI_H_
#define PREFER_MONGODB_STORE_URI_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "mongodb/mongo_raii.h"

namespace prefer {

// Connect time limit of every handle.
inline constexpr std::int32_t kConnectTimeoutMs = 3000;
// Idle connections are to close after two hours (libmongoc accepts the
// option but does not act on it; it checks a connection idle for more than
// 5 s before use instead, which also covers a server that dropped it).
inline constexpr std::int32_t kMaxIdleTimeMs = 2 * 60 * 60 * 1000;
// Server selection limit: an operation on a store that is down fails after
// this long instead of the client's default 30 s. Above the connect limit,
// so one slow but successful connect still fits.
inline constexpr std::int32_t kServerSelectionTimeoutMs = 5000;
// No command waits for its answer longer than this: a store that takes a
// command and never answers (a hung server, a lost connection) fails the
// command instead of holding its caller forever. Far above what the largest
// bulk write or chunk read takes on a loaded store.
inline constexpr std::int32_t kSocketTimeoutMs = 120000;

struct StoreUriSettings {
  std::string_view addr{};  // seeds separated by commas
  std::int64_t size = 0;
  std::string_view user{};
  std::string_view password{};
  std::string_view repl_set{};
  bool direct = false;
  // TLS, checking the server's certificate and host name; never switched off.
  bool tls = false;
  std::string_view tls_ca_file{};    // "" : the system's authorities
  std::string_view tls_cert_key_file{};  // "" : no client certificate
  std::string_view auth_source{};        // "" : "admin"
  std::string_view auth_mechanism{};     // "" : negotiated
};

// The authentication mechanisms a store section may name.
inline constexpr std::string_view kAuthMechanisms[] = {
    "SCRAM-SHA-256", "SCRAM-SHA-1", "MONGODB-X509"};

// The seed pieces: `addr` split at every comma, untrimmed, empty pieces kept.
std::vector<std::string> SplitSeeds(std::string_view addr);
// The URI of the settings, or why there is none (libmongoc refuses an empty
// seed, a port outside 1..65535, ...). The password never appears in the
// failure's text.
Result<UriPtr> BuildStoreUri(const StoreUriSettings& s);

}  // namespace prefer

#endif  // PREFER_MONGODB_STORE_URI_H_
