// The new store keys: bound ignoring case and punctuation, turned into the
// client's TLS and authentication options, and their files checked at
// start-up (PEM authorities, a certificate with its key, the password file
// without one trailing newline). Certificates made with openssl now.
#include "mongodb/store_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/value.h"
#include "mongodb/mongodb_sim.h"
#include "mongodb/store_uri.h"
#include "testutil.h"
#include "testutil/secure_store.h"

namespace prefer {
namespace {

using ::prefer::testing::MakeTestCerts;
using ::prefer::testing::TempDir;
using ::prefer::testing::TestCerts;

// Checks store settings in up to three steps: a section document is bound to a MongodbSim,
// LoadStoreFiles examines the files it names, and BuildStoreUri turns the handle's settings into a
// libmongoc URI. Section supplies the address and size that each case starts from, then sets the
// case's own keys on top in the order given. No test here calls InitPool; the results are read
// from the bound fields, the returned status or the built URI. The fixture gives every test a
// directory with certificates, and tests write further files into it.
Document Section(const std::vector<std::pair<std::string, Value>>& keys) {
  Document d;
  d.Set("MongodbAddr", Value("127.0.0.1:1"));
  d.Set("Size", Value(std::int64_t{1}));
  for (const auto& [k, v] : keys) d.Set(k, v);
  return d;
}

class StoreFilesTest : public ::testing::Test {
 protected:
  // Members are built in the order of their declaration, so dir_ has to stay declared before
  // certs_, whose files are made inside it.
  StoreFilesTest() : certs_(MakeTestCerts(dir_.path())) {}
  TempDir dir_;
  TestCerts certs_;
};

TEST_F(StoreFilesTest, KeysBindIgnoringCaseAndPunctuation) {
  MongodbSim h;
  // Keys are matched by their letters and digits without regard to case: TLS-CERTIFICATE-KEY-FILE
  // and TlsCertificateKeyFile both come down to tlscertificatekeyfile. Binding only stores the
  // text, so the password path need not exist.
  h.Bind(Section({{"tls", Value(true)},
                  {"tls_ca_file", Value(certs_.ca.string())},
                  {"TLS-CERTIFICATE-KEY-FILE", Value(certs_.client_pem.string())},
                  {"auth_source", Value("users")},
                  {"authmechanism", Value("SCRAM-SHA-1")},
                  {"password_file", Value("/x")}}));
  EXPECT_TRUE(h.Tls);
  EXPECT_EQ(h.TlsCaFile, certs_.ca.string());
  EXPECT_EQ(h.TlsCertificateKeyFile, certs_.client_pem.string());
  EXPECT_EQ(h.AuthSource, "users");
  EXPECT_EQ(h.AuthMechanism, "SCRAM-SHA-1");
  EXPECT_EQ(h.PasswordFile, "/x");
}

TEST_F(StoreFilesTest, UriCarriesTlsAndAuthenticationOptions) {
  MongodbSim h;
  // The password holds a space and the characters @, / and ?, which separate the parts of a URI.
  // Put in unescaped they would cut it short; the last check of this block wants it back
  // unchanged.
  h.Bind(Section({{"UserName", Value("u")},
                  {"Password", Value("p w@/?")},
                  {"Tls", Value(true)},
                  {"TlsCaFile", Value(certs_.ca.string())},
                  {"TlsCertificateKeyFile", Value(certs_.client_pem.string())},
                  {"AuthSource", Value("users")},
                  {"AuthMechanism", Value("SCRAM-SHA-256")}}));
  Result<UriPtr> uri = BuildStoreUri(h.UriSettings());
  ASSERT_TRUE(uri.ok()) << uri.status().message();
  // The pointer is borrowed from uri, so it can be used only while uri lives.
  const mongoc_uri_t* u = uri->get();
  EXPECT_TRUE(mongoc_uri_get_tls(u));
  // The fallback text keeps std::string from being built from a null pointer when the option is
  // missing; the comparison then fails instead of crashing.
  EXPECT_EQ(std::string(mongoc_uri_get_option_as_utf8(u, MONGOC_URI_TLSCAFILE,
                                                      "")),
            certs_.ca.string());
  EXPECT_EQ(std::string(mongoc_uri_get_option_as_utf8(
                u, MONGOC_URI_TLSCERTIFICATEKEYFILE, "")),
            certs_.client_pem.string());
  // No option can switch the certificate checks off.
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(u, MONGOC_URI_TLSINSECURE, false));
  // The last argument is what an unset option gives, so these checks pass for an option that is
  // unset or false and fail only for one set to true.
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(
      u, MONGOC_URI_TLSALLOWINVALIDCERTIFICATES, false));
  EXPECT_FALSE(mongoc_uri_get_option_as_bool(
      u, MONGOC_URI_TLSALLOWINVALIDHOSTNAMES, false));
  EXPECT_EQ(std::string(mongoc_uri_get_auth_source(u)), "users");
  EXPECT_EQ(std::string(mongoc_uri_get_auth_mechanism(u)), "SCRAM-SHA-256");
  EXPECT_EQ(std::string(mongoc_uri_get_username(u)), "u");
  EXPECT_EQ(std::string(mongoc_uri_get_password(u)), "p w@/?");

  // Defaults: no TLS, no mechanism, the client's own authentication source.
  MongodbSim plain;
  plain.Bind(Section({{"UserName", Value("u")}, {"Password", Value("p")}}));
  Result<UriPtr> p = BuildStoreUri(plain.UriSettings());
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(mongoc_uri_get_tls(p->get()));
  // Compared as a pointer, because an unset mechanism is null and cannot become a std::string.
  EXPECT_EQ(mongoc_uri_get_auth_mechanism(p->get()), nullptr);
  EXPECT_EQ(std::string(mongoc_uri_get_auth_source(p->get())), "admin");

  // X.509: the certificate is the credential, in "$external".
  MongodbSim x509;
  x509.Bind(Section({{"Tls", Value(true)},
                     {"TlsCertificateKeyFile", Value(certs_.client_pem.string())},
                     {"AuthMechanism", Value("MONGODB-X509")}}));
  // Loading comes before building because it can change the handle: a PasswordFile fills Password,
  // and UriSettings should be taken after that.
  EXPECT_TRUE(LoadStoreFiles(x509, "mongodb.main").ok());
  Result<UriPtr> x = BuildStoreUri(x509.UriSettings());
  ASSERT_TRUE(x.ok()) << x.status().message();
  EXPECT_EQ(std::string(mongoc_uri_get_auth_mechanism(x->get())),
            "MONGODB-X509");
  EXPECT_EQ(std::string(mongoc_uri_get_auth_source(x->get())), "$external");
}

TEST_F(StoreFilesTest, PasswordFileWithoutOneTrailingNewline) {
  struct Case {
    std::string content, password;
  };
  // One line feed at most is taken off the end. Thus "pw\n\n" keeps one, "pw\r\n" keeps its
  // carriage return, and spaces stay part of the password.
  const Case cases[] = {{"pw\n", "pw"},
                        {"pw", "pw"},
                        {"pw\n\n", "pw\n"},
                        {" p w \n", " p w "},
                        {"pw\r\n", "pw\r"}};
  for (const Case& c : cases) {
    const auto file = dir_.Write("pw", c.content);
    // A new handle for each round matters: a Password left from the round before would win over
    // the file.
    MongodbSim h;
    h.Bind(Section({{"UserName", Value("u")},
                    {"PasswordFile", Value(file.string())}}));
    ASSERT_TRUE(LoadStoreFiles(h, "mongodb.site").ok());
    EXPECT_EQ(h.Password, c.password);
  }
  // A Password in the section wins; the file is not read.
  MongodbSim given;
  // The path does not exist, so an ok status shows that the file was never needed.
  given.Bind(Section({{"Password", Value("inline")},
                      {"PasswordFile", Value("/nonexistent")}}));
  EXPECT_TRUE(LoadStoreFiles(given, "mongodb.site").ok());
  EXPECT_EQ(given.Password, "inline");
}

TEST_F(StoreFilesTest, UnusableSettingsNameSectionKeyAndFile) {
  // A readable file with a begin marker but no body or end marker. It separates "cannot be parsed"
  // from "cannot be read", which the missing path gives.
  const auto garbage = dir_.Write("garbage.pem", "-----BEGIN nothing\n");
  const auto empty = dir_.Write("empty", "");
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::vector<std::pair<std::string, Value>> keys;
    // Looked for as a part of the message, so a case can leave out wording it does not want to
    // fix.
    std::string says;
  };
  // A certificate without its key and a key without its certificate are both refused, with
  // different messages. The last three cases fail on the combination or value of settings: the
  // authority file there is a good one, so only the missing Tls can be the cause.
  const Case cases[] = {
      {{{"PasswordFile", Value(missing)}}, "PasswordFile " + missing},
      {{{"PasswordFile", Value(empty.string())}},
       "PasswordFile " + empty.string() + " holds no password"},
      {{{"Tls", Value(true)}, {"TlsCaFile", Value(garbage.string())}},
       "TlsCaFile " + garbage.string() + " cannot be parsed"},
      {{{"Tls", Value(true)}, {"TlsCaFile", Value(missing)}},
       "TlsCaFile " + missing + " cannot be read"},
      {{{"Tls", Value(true)},
        {"TlsCertificateKeyFile", Value(certs_.client_cert.string())}},
       "TlsCertificateKeyFile " + certs_.client_cert.string() +
           " cannot be parsed"},
      {{{"Tls", Value(true)},
        {"TlsCertificateKeyFile", Value(certs_.client_key.string())}},
       "holds no PEM certificate"},
      {{{"TlsCaFile", Value(certs_.ca.string())}}, "Tls is not true"},
      {{{"AuthMechanism", Value("PLAIN")}}, "AuthMechanism \"PLAIN\""},
      {{{"AuthMechanism", Value("MONGODB-X509")}}, "MONGODB-X509 needs Tls"},
  };
  for (const Case& c : cases) {
    MongodbSim h;
    h.Bind(Section(c.keys));
    const Status s = LoadStoreFiles(h, "mongodb.extract");
    // The first case that is wrongly accepted ends the whole test; its expected text is printed to
    // tell which one it was.
    ASSERT_FALSE(s.ok()) << c.says;
    EXPECT_NE(s.message().find("store section \"mongodb.extract\""),
              std::string::npos)
        << s.message();
    EXPECT_NE(s.message().find(c.says), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace prefer
