// The HTTP endpoint's web configuration: a file in the Prometheus exporters'
// web configuration format,
//   tls_server_config: {cert_file, key_file, client_ca_file, client_auth_type}
//   basic_auth_users:  {name: bcrypt hash, ...}
// read into a WebConfig (its TLS context made from the files now), and the
// users' check of a request's Basic credentials. ReadWebConfig is pure apart
// from reading the files; a WebConfig is immutable once made and shared by
// every thread that answers requests.
#ifndef PREFER_PLATFORM_HTTP_SERVER_CONFIG_H_
#define PREFER_PLATFORM_HTTP_SERVER_CONFIG_H_

#include <openssl/ssl.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "platform/mutex.h"

namespace prefer {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

class WebConfig {
 public:
  // The TLS context of the endpoint; nullptr: plain HTTP.
  SSL_CTX* tls() const { return tls_.get(); }
  // True when requests must carry a listed user.
  bool has_users() const { return !users_.empty(); }
  // Whether an "Authorization" header value ("Basic base64(user:password)")
  // names a listed user whose password matches its bcrypt hash. Checked
  // passwords are remembered (a scrape does not pay a bcrypt each time).
  bool Allows(std::string_view authorization) const EXCLUDES(verified_mu_);
  // The file itself and the files it names, whose change calls for a new
  // read.
  const std::vector<std::filesystem::path>& files() const { return files_; }

 private:
  friend Result<std::shared_ptr<const WebConfig>> ReadWebConfig(
      const std::filesystem::path& path);

  SslCtxPtr tls_;
  std::vector<std::filesystem::path> files_;
  std::map<std::string, std::string, std::less<>> users_;  // name -> hash
  mutable Mutex verified_mu_;
  // Digests of user, password and hash that matched.
  mutable std::set<std::string> verified_ GUARDED_BY(verified_mu_);
};

// Reads and checks the file (and the certificate, key and authority files it
// names; relative names are taken from the file's folder). The failure's
// text says which file or key is wrong and why.
Result<std::shared_ptr<const WebConfig>> ReadWebConfig(
    const std::filesystem::path& path);

// A bcrypt hash's check of `password` with the system's crypt_r.
bool BcryptMatches(std::string_view password, const std::string& hash);

}  // namespace prefer

#endif  // PREFER_PLATFORM_HTTP_SERVER_CONFIG_H_
