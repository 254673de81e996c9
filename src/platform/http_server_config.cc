/*
 * Turns a YAML file into the settings the HTTP endpoint needs for TLS and Basic credentials, and
 * checks request credentials against them. ReadWebConfig parses the text, hands the gathered TLS
 * keys to MakeContext and stores each user's hash; the first problem found ends the read with an
 * error, so a half-filled configuration is not returned. Later, Allows decodes an Authorization
 * value, looks the user up and runs BcryptMatches unless the same credentials matched before.
 * After the read, the memory of matched credentials is the one part that still changes, and its
 * mutex guards it.
 */
#include "platform/http_server_config.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace prefer {
namespace {

namespace fs = std::filesystem;

// At most this many checked passwords are remembered; then the memory starts
// over.
constexpr std::size_t kVerifiedKept = 64;

// Takes the earliest entry of the calling thread's OpenSSL error queue and drops the rest, so that
// a later failure does not report leftovers of this one.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Returns the raw SHA-256 bytes, not hex. They serve as set keys, so the memory of matched
// credentials holds no password text.
std::string Digest(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md.data()), len);
}

// Gives "" for malformed input, which the caller then refuses because it holds no colon. "YTo="
// decodes to 3 bytes, one '=' takes off 1, and "a:" remains.
std::string Base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return "";
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return "";
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --size;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

fs::path Resolve(const fs::path& base, const std::string& name) {
  const fs::path p(name);
  return p.is_absolute() ? p : base / p;
}

struct TlsKeys {
  std::string cert_file, key_file, client_ca_file, client_auth_type;
};

// Checks the combination of keys before it opens any of the files, so a contradictory setup is
// reported as such and not as a file error. The context is owned from its creation on, so each
// early return frees it.
Result<SslCtxPtr> MakeContext(const TlsKeys& k, const fs::path& base) {
  if (k.cert_file.empty() || k.key_file.empty()) {
    return Status::Error(
        "tls_server_config needs both cert_file and key_file");
  }
  int verify = SSL_VERIFY_NONE;
  const std::string& type = k.client_auth_type;
  if (type.empty() || type == "NoClientCert") {
    if (!k.client_ca_file.empty()) {
      return Status::Error(
          "tls_server_config: client_ca_file is set but client_auth_type is "
          "NoClientCert: set RequireAndVerifyClientCert or "
          "VerifyClientCertIfGiven");
    }
  } else if (type == "RequireAndVerifyClientCert") {
    // The second flag has an effect only together with SSL_VERIFY_PEER: a client that sends no
    // certificate fails the handshake.
    verify = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  } else if (type == "VerifyClientCertIfGiven") {
    // Without the second flag a client may send no certificate, but one that it does send must
    // verify.
    verify = SSL_VERIFY_PEER;
  } else {
    return Status::Error("tls_server_config: client_auth_type \"" + type +
                         "\" is none of NoClientCert, "
                         "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
  }
  if (verify != SSL_VERIFY_NONE && k.client_ca_file.empty()) {
    return Status::Error("tls_server_config: client_auth_type " + type +
                         " needs a client_ca_file");
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Status::Error("cannot make a TLS context: " + OpenSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Both modes matter for non-blocking writes: SSL_write may report success after part of the
  // data, and a retried write may pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const std::string cert = Resolve(base, k.cert_file).string();
  const std::string key = Resolve(base, k.key_file).string();
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return Status::Error("tls_server_config: cert_file " + cert +
                         " cannot be used: " + OpenSslError());
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) !=
      1) {
    return Status::Error("tls_server_config: key_file " + key +
                         " cannot be used: " + OpenSslError());
  }
  // Compares the two loaded halves, so it has to come after both the certificate and the key are
  // in the context.
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    return Status::Error("tls_server_config: key_file " + key +
                         " does not belong to cert_file " + cert);
  }
  if (!k.client_ca_file.empty()) {
    const std::string ca = Resolve(base, k.client_ca_file).string();
    if (SSL_CTX_load_verify_locations(ctx.get(), ca.c_str(), nullptr) != 1) {
      return Status::Error("tls_server_config: client_ca_file " + ca +
                           " cannot be used: " + OpenSslError());
    }
    // The call above loads the authorities used to verify; this list is the names sent to clients
    // so they can pick a fitting certificate. The context takes ownership of the list, so it is
    // not freed here.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca.c_str());
    if (names != nullptr) SSL_CTX_set_client_CA_list(ctx.get(), names);
  }
  SSL_CTX_set_verify(ctx.get(), verify, nullptr);
  return ctx;
}

// A key written with no value is a YAML null, not a scalar, and is refused here; an unquoted
// number passes as its text.
Result<std::string> Text(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return Status::Error(key + " is not a text");
  }
  return node.as<std::string>();
}

}  // namespace

// Hashes the password again with the stored hash as the setting, since a bcrypt hash carries its
// own cost and salt, and compares the two complete strings. The "$2" check keeps crypt_r from
// being run with another hash method.
bool BcryptMatches(std::string_view password, const std::string& hash) {
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  const std::string pw(password);
  // crypt_r reads a C string and would stop at the first zero byte, so "abc" followed by a zero
  // byte and more text would count as "abc".
  if (pw.find('\0') != std::string::npos) return false;
  // crypt_data is large, so it lives on the heap and not on the calling thread's stack. The result
  // points into it, so it must outlive the comparison below.
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(pw.c_str(), hash.c_str(), data.get());
  // crypt_r can report failure with a string that starts with '*' instead of a null pointer.
  if (out == nullptr || out[0] == '*') return false;
  const std::size_t n = std::strlen(out);
  return n == hash.size() && CRYPTO_memcmp(out, hash.data(), n) == 0;
}

bool WebConfig::Allows(std::string_view authorization) const {
  constexpr std::string_view kBasic = "Basic ";
  if (authorization.size() <= kBasic.size()) return false;
  // Compares the five letters without regard to case, so "basic" and "BASIC" pass too; the space
  // after them is checked separately.
  for (std::size_t i = 0; i < kBasic.size() - 1; ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) !=
        std::tolower(static_cast<unsigned char>(kBasic[i]))) {
      return false;
    }
  }
  if (authorization[kBasic.size() - 1] != ' ') return false;
  std::string_view encoded = authorization.substr(kBasic.size());
  while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
  while (!encoded.empty() && encoded.back() == ' ') encoded.remove_suffix(1);
  const std::string pair = Base64Decode(encoded);
  // The first colon splits the pair: "a:b:c" is user "a" with password "b:c". This is why
  // ReadWebConfig refuses user names that contain a colon.
  const std::size_t colon = pair.find(':');
  if (colon == std::string::npos) return false;
  const std::string_view user = std::string_view(pair).substr(0, colon);
  const std::string_view password = std::string_view(pair).substr(colon + 1);
  const auto found = users_.find(user);
  if (found == users_.end()) return false;
  // The stored hash is part of the digest, so a remembered match holds only for this user, this
  // password and this hash together.
  const std::string digest = Digest(pair + '\n' + found->second);
  {
    // The lock is released before the bcrypt check, so a slow check does not hold up other
    // requests. Two threads may then check the same credentials at once; the second insert changes
    // nothing.
    MutexLock lock(&verified_mu_);
    if (verified_.count(digest) != 0) return true;
  }
  if (!BcryptMatches(password, found->second)) return false;
  MutexLock lock(&verified_mu_);
  // With 64 digests held, the next match empties the set and is stored alone; users dropped this
  // way pay for one more bcrypt check. Failed checks are not remembered, so each of them costs a
  // full one.
  if (verified_.size() >= kVerifiedKept) verified_.clear();
  verified_.insert(digest);
  return true;
}

Result<std::shared_ptr<const WebConfig>> ReadWebConfig(
    const fs::path& path) {
  const std::string where = "metrics.webConfigFile " + path.string();
  // A failed stream open need not set errno, so it is cleared first to keep an older error out of
  // the message; ENOENT stands in when it stays 0.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return Status::Error(where + " cannot be read: " +
                         std::strerror(errno != 0 ? errno : ENOENT));
  }
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Status::Error(where + " cannot be parsed: " + e.what());
  }
  auto config = std::make_shared<WebConfig>();
  config->files_.push_back(path);
  // An empty file is valid and gives plain HTTP without users.
  if (root.IsNull()) return std::shared_ptr<const WebConfig>(config);
  if (!root.IsMap()) {
    return Status::Error(where + " cannot be parsed: it is not a mapping");
  }
  const fs::path base = path.has_parent_path() ? path.parent_path() : ".";
  try {
    for (const auto& entry : root) {
      const std::string key = entry.first.as<std::string>();
      const YAML::Node& value = entry.second;
      if (key == "tls_server_config") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          return Status::Error(where + ": tls_server_config is not a mapping");
        }
        // The keys may come in any order, so they are all gathered before MakeContext judges them
        // together.
        TlsKeys k;
        for (const auto& t : value) {
          const std::string name = t.first.as<std::string>();
          std::string* slot = name == "cert_file"          ? &k.cert_file
                              : name == "key_file"         ? &k.key_file
                              : name == "client_ca_file"   ? &k.client_ca_file
                              : name == "client_auth_type" ? &k.client_auth_type
                                                           : nullptr;
          if (slot == nullptr) {
            return Status::Error(where + ": tls_server_config." + name +
                                 " is not a key the node knows (cert_file, "
                                 "key_file, client_ca_file, client_auth_type)");
          }
          Result<std::string> v = Text(t.second, "tls_server_config." + name);
          if (!v.ok()) return Status::Error(where + ": " + v.status().message());
          *slot = *v;
        }
        Result<SslCtxPtr> ctx = MakeContext(k, base);
        if (!ctx.ok()) return Status::Error(where + ": " + ctx.status().message());
        config->tls_ = std::move(*ctx);
        // Resolved just as MakeContext resolves them, so files() lists the paths that were
        // actually read.
        for (const std::string* name :
             {&k.cert_file, &k.key_file, &k.client_ca_file}) {
          if (!name->empty()) config->files_.push_back(Resolve(base, *name));
        }
      } else if (key == "basic_auth_users") {
        if (value.IsNull()) continue;
        if (!value.IsMap()) {
          return Status::Error(where + ": basic_auth_users is not a mapping");
        }
        for (const auto& u : value) {
          const std::string name = u.first.as<std::string>();
          Result<std::string> hash = Text(u.second, "basic_auth_users." + name);
          if (!hash.ok()) {
            return Status::Error(where + ": " + hash.status().message());
          }
          if (name.empty() || name.find(':') != std::string::npos) {
            return Status::Error(where + ": basic_auth_users: \"" + name +
                                 "\" is not a user name (empty or with ':')");
          }
          // Checks only the shape, with the same test as BcryptMatches: "$2y$10$" is already 7
          // characters long. A hash damaged further on is accepted here and then matches no
          // password.
          if (hash->size() < 7 || (*hash)[0] != '$' || (*hash)[1] != '2') {
            return Status::Error(where + ": basic_auth_users." + name +
                                 " is not a bcrypt hash ($2y$...)");
          }
          config->users_[name] = *hash;
        }
      } else if (key == "http_server_config") {
        // HTTP/2 and response headers of other exporters: nothing to do here.
        continue;
      } else {
        // An unknown key is an error, so a misspelt "basic_auth_user" stops the read instead of
        // leaving the endpoint without users.
        return Status::Error(where + ": " + key +
                             " is not a key the node knows "
                             "(tls_server_config, basic_auth_users)");
      }
    }
  } catch (const YAML::Exception& e) {
    // Reached, for example, when a key is itself a list or mapping and cannot be converted to a
    // string.
    return Status::Error(where + " cannot be parsed: " + e.what());
  }
  return std::shared_ptr<const WebConfig>(config);
}

}  // namespace prefer
