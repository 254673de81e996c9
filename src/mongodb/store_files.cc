/*
 * Judges a store handle's mechanism and file settings and fetches its password. LoadStoreFiles
 * drives the rest: it first compares the settings with each other, then has CheckPemFile read and
 * parse each named PEM file, and reads the password last. The first failure ends the checks and
 * goes up unchanged as a Status whose text starts with the section. PEM contents are parsed only
 * to be judged and then dropped; the password alone is kept, in the handle.
 */
#include "mongodb/store_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "mongodb/store_uri.h"

namespace prefer {
namespace {

std::string Where(std::string_view section, std::string_view key,
                  const std::string& path) {
  return "store section \"" + std::string(section) + "\": " +
         std::string(key) + " " + path;
}

Result<std::string> ReadWhole(std::string_view section, std::string_view key,
                              const std::string& path) {
  // A failed open need not set errno, so it is zeroed first; otherwise a value left by an earlier
  // call could be reported as the reason.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because building the message allocates and may change errno.
    const int e = errno;
    return Status::Error(Where(section, key, path) + " cannot be read: " +
                         (e != 0 ? std::strerror(e) : "cannot open it"));
  }
  std::string text((std::istreambuf_iterator<char>(in)),
                   std::istreambuf_iterator<char>());
  // Reaching the end of the file does not set bad(). An empty file therefore gives "" here, and
  // the callers refuse it in their own words.
  if (in.bad()) {
    return Status::Error(Where(section, key, path) +
                         " cannot be read: a read error");
  }
  return text;
}

// Never asks a terminal for a key's pass phrase: an encrypted key is
// refused as unreadable.
int NoPassphrase(char*, int, int, void*) { return 0; }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

using BioPtr = std::unique_ptr<BIO, BioFree>;

// How many PEM certificates `pem` holds, and whether it holds a private key.
struct PemFacts {
  int certificates = 0;
  bool key = false;
};

// Parses the text twice, from a fresh BIO each time, because the certificate loop uses its BIO up.
// PEM reads skip blocks of other kinds, so the key may stand before or after the certificates. The
// BIOs read `pem` in place, so it must outlive them.
PemFacts ReadPem(const std::string& pem) {
  PemFacts facts;
  {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    while (bio) {
      std::unique_ptr<X509, X509Free> cert(
          PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
      // Null means the end of the data or a certificate that does not parse; those counted before
      // it stay counted.
      if (!cert) break;
      ++facts.certificates;
    }
  }
  {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (bio) {
      std::unique_ptr<EVP_PKEY, KeyFree> key(
          PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
      facts.key = key != nullptr;
    }
  }
  ERR_clear_error();  // the reads end with "no start line"
  return facts;
}

Status CheckPemFile(std::string_view section, std::string_view key,
                    const std::string& path, bool with_key) {
  Result<std::string> text = ReadWhole(section, key, path);
  if (!text.ok()) return text.status();
  const PemFacts facts = ReadPem(*text);
  if (facts.certificates == 0) {
    return Status::Error(Where(section, key, path) +
                         " cannot be parsed: it holds no PEM certificate");
  }
  if (with_key && !facts.key) {
    return Status::Error(Where(section, key, path) +
                         " cannot be parsed: it holds no unencrypted PEM "
                         "private key beside the certificate");
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> ReadPasswordFile(std::string_view section,
                                     const std::string& path) {
  Result<std::string> text = ReadWhole(section, "PasswordFile", path);
  if (!text.ok()) return text.status();
  std::string password = std::move(*text);
  // Just one '\n' goes: "pw\n\n" keeps a newline, "pw\r\n" keeps its '\r', and a file holding only
  // "\n" counts as empty.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (password.empty()) {
    return Status::Error(Where(section, "PasswordFile", path) +
                         " holds no password");
  }
  return password;
}

// The checks that need no file come first, so contradictory settings fail before any file is
// opened. The handle is written only in the last step, so a failed call leaves it unchanged.
Status LoadStoreFiles(MongodbSim& handle, std::string_view section) {
  const std::string head = "store section \"" + std::string(section) + "\": ";
  if (!handle.AuthMechanism.empty() &&
      std::find(std::begin(kAuthMechanisms), std::end(kAuthMechanisms),
                handle.AuthMechanism) == std::end(kAuthMechanisms)) {
    return Status::Error(head + "AuthMechanism \"" + handle.AuthMechanism +
                         "\" is none of SCRAM-SHA-256, SCRAM-SHA-1, "
                         "MONGODB-X509");
  }
  if (!handle.Tls) {
    for (const auto& [key, value] :
         {std::pair{"TlsCaFile", &handle.TlsCaFile},
          std::pair{"TlsCertificateKeyFile", &handle.TlsCertificateKeyFile}}) {
      if (!value->empty()) {
        return Status::Error(head + key + " " + *value +
                             " is set but Tls is not true: the connection "
                             "would not use it");
      }
    }
  }
  // With X.509 the client certificate is the credential and is presented in the TLS handshake, so
  // neither setting can be missing.
  if (handle.AuthMechanism == "MONGODB-X509" &&
      (!handle.Tls || handle.TlsCertificateKeyFile.empty())) {
    return Status::Error(head +
                         "AuthMechanism MONGODB-X509 needs Tls: true and a "
                         "TlsCertificateKeyFile");
  }
  if (!handle.TlsCaFile.empty()) {
    Status ca = CheckPemFile(section, "TlsCaFile", handle.TlsCaFile, false);
    if (!ca.ok()) return ca;
  }
  if (!handle.TlsCertificateKeyFile.empty()) {
    Status cert = CheckPemFile(section, "TlsCertificateKeyFile",
                               handle.TlsCertificateKeyFile, true);
    if (!cert.ok()) return cert;
  }
  // A Password already set wins, and PasswordFile is then not opened at all. With both empty the
  // handle passes without a password.
  if (handle.Password.empty() && !handle.PasswordFile.empty()) {
    Result<std::string> password =
        ReadPasswordFile(section, handle.PasswordFile);
    if (!password.ok()) return password.status();
    handle.Password = std::move(*password);
  }
  return Status::Ok();
}

}  // namespace prefer
