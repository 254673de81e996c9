// Secured test stores and the certificates they need, made at test time: a
// certificate authority, a server certificate for 127.0.0.1 and localhost, a
// client certificate, and a second authority that signed none of them; and
// FerretDB instances of their own (beside the suite's test store) listening
// with TLS only, requiring client certificates, or with SCRAM users. Each
// instance lives in a temporary folder and is stopped when its object goes.
// Use from the test's thread.
#ifndef PREFER_TESTS_TESTUTIL_SECURE_STORE_H_
#define PREFER_TESTS_TESTUTIL_SECURE_STORE_H_

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "testutil.h"

namespace prefer::testing {

struct TestCerts {
  std::filesystem::path ca;           // the authority that signed the rest
  std::filesystem::path other_ca;     // an authority that signed nothing here
  std::filesystem::path server_cert;  // for IP 127.0.0.1 and DNS localhost
  std::filesystem::path server_key;
  std::filesystem::path client_pem;  // client certificate and key, one file
  std::filesystem::path client_cert;
  std::filesystem::path client_key;
  // A server certificate for the same names signed by `other_ca`.
  std::filesystem::path other_server_cert;
};

// Makes the certificates with the openssl command in `dir`; throws when it
// fails.
TestCerts MakeTestCerts(const std::filesystem::path& dir);

// The FerretDB binary the suite's test store runs (found from its pid file),
// else the one in the project's cache folder.
std::filesystem::path FerretDbBinary();

class SecureStore {
 public:
  struct Options {
    bool tls = false;  // TLS only (no plain listener)
    std::filesystem::path cert, key;
    std::filesystem::path client_ca;  // with TLS: client certificates required
    std::string user, password;       // SCRAM user set up at first start
  };
  // Starts an instance on a free loopback port and waits until it answers;
  // throws when it does not start.
  explicit SecureStore(Options options);
  ~SecureStore();
  SecureStore(const SecureStore&) = delete;
  SecureStore& operator=(const SecureStore&) = delete;

  // "127.0.0.1:<port>", for MongodbAddr.
  std::string Addr() const;
  std::uint16_t port() const { return port_; }
  // Stops the instance and starts it again on the same port and data with
  // `options` (another certificate, say); throws when it does not start.
  void Restart(Options options);
  void Stop();
  // What the instance logged, for a failure's message.
  std::string Log() const;

 private:
  void Launch();
  TempDir dir_;
  Options options_;
  std::uint16_t port_;
  std::uint16_t debug_port_;
  pid_t pid_ = -1;
};

}  // namespace prefer::testing

#endif  // PREFER_TESTS_TESTUTIL_SECURE_STORE_H_
