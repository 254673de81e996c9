// The endpoint's web configuration file: what it accepts (TLS files,
// client certificate policies, bcrypt users, relative names), what it refuses
// with a reason naming metrics.webConfigFile, and the Basic credentials
// check against bcrypt hashes through the system's crypt.
#include "platform/http_server_config.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "testutil.h"
#include "testutil/secure_store.h"

namespace prefer {
namespace {

using ::prefer::testing::MakeTestCerts;
using ::prefer::testing::TempDir;
using ::prefer::testing::TestCerts;

// "scrape-pw" at cost 4, as $2b$ and as htpasswd's $2y$ ("other-pw").
constexpr const char* kScrapeHash =
    "$2b$04$abcdefghijklmnopqrstuuzeMVNBgWPmzf1UcuvEb420T5XaqKaiq";
constexpr const char* kOtherHash =
    "$2y$04$ABCDEFGHIJKLMNOPQRSTUuZYo06VDEea3bzC4oFfWb8w7qxD608FG";

std::string Basic(const std::string& pair) {
  // EVP_EncodeBlock writes four characters for every three input bytes, rounded up, and then a
  // terminating NUL, which is what the extra byte is for. "prometheus" has 10 bytes: (10 + 2) / 3
  // = 4 groups, so 16 characters and a buffer of 17.
  std::string out(4 * ((pair.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(pair.data()),
                                static_cast<int>(pair.size()));
  // The returned length leaves out the NUL, so this cuts it off; left in, it would become part of
  // the header value.
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

class WebConfigTest : public ::testing::Test {
 protected:
  WebConfigTest() : certs_(MakeTestCerts(dir_.path())) {}
  Result<std::shared_ptr<const WebConfig>> Read(const std::string& text) {
    return ReadWebConfig(dir_.Write("web.yml", text));
  }
  // `extra` lands directly after the key_file line, so its lines must be indented by two spaces to
  // stay inside tls_server_config.
  std::string Tls(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + certs_.server_cert.string() +
           "\n  key_file: " + certs_.server_key.string() + "\n" + extra;
  }
  // Must stay declared before certs_: members are built in declaration order, and the constructor
  // passes this folder's path to MakeTestCerts.
  TempDir dir_;
  TestCerts certs_;
};

TEST_F(WebConfigTest, BcryptHashesOfBothPrefixes) {
  EXPECT_TRUE(BcryptMatches("scrape-pw", kScrapeHash));
  EXPECT_FALSE(BcryptMatches("scrape-pW", kScrapeHash));
  EXPECT_FALSE(BcryptMatches("", kScrapeHash));
  EXPECT_TRUE(BcryptMatches("other-pw", kOtherHash));
  // A stored text that is no hash counts as a mismatch; it neither crashes nor matches.
  EXPECT_FALSE(BcryptMatches("scrape-pw", "not-a-hash"));
}

TEST_F(WebConfigTest, UsersAndTheirCredentials) {
  // One hash is written as a plain YAML scalar and the other in single quotes; both forms have to
  // give the same text.
  Result<std::shared_ptr<const WebConfig>> c =
      Read(std::string("basic_auth_users:\n  prometheus: ") + kScrapeHash +
           "\n  other: '" + kOtherHash + "'\n");
  ASSERT_TRUE(c.ok()) << c.status().message();
  const WebConfig& w = **c;
  EXPECT_TRUE(w.has_users());
  EXPECT_EQ(w.tls(), nullptr);
  struct Case {
    std::string header;
    bool allowed;
  };
  // substr(6) drops "Basic " so that the scheme can be sent in lower case. In the Basic scheme the
  // password begins after the first colon, so the row with a trailing colon carries the password
  // "scrape-pw:" and is refused, while "prometheus" alone has no password part at all.
  const Case cases[] = {
      {Basic("prometheus:scrape-pw"), true},
      {Basic("prometheus:scrape-pw"), true},  // remembered
      {"basic " + Basic("other:other-pw").substr(6), true},
      {Basic("prometheus:other-pw"), false},
      {Basic("other:scrape-pw"), false},
      {Basic("nobody:scrape-pw"), false},
      {Basic("prometheus"), false},
      {Basic("prometheus:scrape-pw:"), false},
      {"Bearer x", false},
      {"Basic !!!!", false},
      {"", false},
  };
  // All rows go to the same WebConfig in order, so the refusals of "prometheus" with another
  // password also show that an earlier accepted login does not let different credentials through.
  for (const Case& k : cases) {
    EXPECT_EQ(w.Allows(k.header), k.allowed) << k.header;
  }
}

TEST_F(WebConfigTest, TlsWithAndWithoutClientCertificates) {
  // Each element has to be a std::string, since the list's type is deduced from all of them; a
  // bare literal beside them would not compile.
  for (const std::string& extra :
       {std::string(), std::string("  client_auth_type: NoClientCert\n"),
        "  client_ca_file: " + certs_.ca.string() +
            "\n  client_auth_type: RequireAndVerifyClientCert\n",
        "  client_ca_file: " + certs_.ca.string() +
            "\n  client_auth_type: VerifyClientCertIfGiven\n"}) {
    Result<std::shared_ptr<const WebConfig>> c = Read(Tls(extra));
    ASSERT_TRUE(c.ok()) << extra << c.status().message();
    EXPECT_NE((*c)->tls(), nullptr);
    EXPECT_FALSE((*c)->has_users());
  }
  // Names relative to the file's folder.
  Result<std::shared_ptr<const WebConfig>> relative = Read(
      "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n");
  // This works only because web.yml is written into dir_, the folder that was also given to
  // MakeTestCerts.
  ASSERT_TRUE(relative.ok()) << relative.status().message();
  // An empty file: plain HTTP, no users.
  Result<std::shared_ptr<const WebConfig>> empty = Read("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)->tls(), nullptr);
  EXPECT_FALSE((*empty)->has_users());
}

TEST_F(WebConfigTest, RefusalsSayWhy) {
  struct Case {
    std::string text, says;
  };
  // Unknown keys are refused at both levels, inside tls_server_config (min_versionx) and at the
  // top (users). The row pairing the server certificate with the client's key uses two files that
  // exist but do not belong together, and the blame has to fall on key_file.
  const Case cases[] = {
      {"basic_auth_users: [a, b\n", "cannot be parsed"},
      {"- a\n- b\n", "not a mapping"},
      {"basic_auth_users:\n  u: plain-text\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  'a:b': $2y$04$x\n", "not a user name"},
      {"tls_server_config:\n  cert_file: x\n", "needs both cert_file and key_file"},
      {"tls_server_config:\n  cert_file: /nonexistent.pem\n  key_file: "
       "/nonexistent.key\n",
       "cert_file /nonexistent.pem cannot be used"},
      {Tls("  client_auth_type: RequireAndVerifyClientCert\n"),
       "needs a client_ca_file"},
      {Tls("  client_ca_file: " + certs_.ca.string() + "\n"),
       "client_ca_file is set but client_auth_type is NoClientCert"},
      {Tls("  client_auth_type: RequestClientCert\n"), "RequestClientCert"},
      {"tls_server_config:\n  cert_file: " + certs_.server_cert.string() +
           "\n  key_file: " + certs_.client_key.string() + "\n",
       "key_file " + certs_.client_key.string() + " cannot be used"},
      {Tls("  min_versionx: TLS12\n"), "min_versionx"},
      {"users: {}\n", "users is not a key the node knows"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<const WebConfig>> r = Read(c.text);
    // Stops the whole test at the first text that is accepted, because the checks below need a
    // failed status to read a message from.
    ASSERT_FALSE(r.ok()) << c.text;
    // rfind with position 0 can match only at the very start, so this is a "starts with" check.
    EXPECT_EQ(r.status().message().rfind("metrics.webConfigFile ", 0), 0u)
        << r.status().message();
    EXPECT_NE(r.status().message().find(c.says), std::string::npos)
        << c.text << " -> " << r.status().message();
  }
  // Calls ReadWebConfig directly, since Read would create the file first.
  Result<std::shared_ptr<const WebConfig>> missing =
      ReadWebConfig(dir_.path() / "none.yml");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.status().message().find("cannot be read"),
            std::string::npos);
}

}  // namespace
}  // namespace prefer
