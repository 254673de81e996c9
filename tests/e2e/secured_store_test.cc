// The node against stores that require TLS, client certificates or SCRAM
// credentials: FerretDB instances of the test's own with certificates made
// now. A store that refuses the node holds the range (nothing announced),
// /readyz says why, and the range completes once the store accepts. Files
// the node cannot use end start-up naming the section, the key and the file;
// the password never shows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_node.h"
#include "e2e/grouped_range.h"
#include "testutil/secure_store.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPassword = "S3cret-pw_for-test";

// prefer-ctl, built beside the node.
std::filesystem::path CtlBinary() {
  return NodeBinary().parent_path() / "prefer-ctl";
}

class SecuredStoreTest : public E2eNodeTest {
 protected:
  SecuredStoreTest() : certs_(MakeTestCerts(cert_dir_.path())) {}

  SecureStore::Options TlsOnly(bool client_certs = false) const {
    SecureStore::Options o;
    o.tls = true;
    o.cert = certs_.server_cert;
    o.key = certs_.server_key;
    if (client_certs) o.client_ca = certs_.ca;
    return o;
  }

  // The test's own view of `store` (seeding, reading back), through a URI
  // with its TLS options or credentials.
  // `user_info`: "user:password@" or "".
  std::unique_ptr<E2eStore> ViewOf(const SecureStore& store,
                                   const std::string& options,
                                   const std::string& user_info = "") {
    const std::string previous = TestStoreUri();
    const std::string uri =
        "mongodb://" + user_info + store.Addr() + "/?" + options;
    ::setenv("PREFER_TEST_STORE_URI", uri.c_str(), 1);
    auto view = std::make_unique<E2eStore>(db_);
    ::setenv("PREFER_TEST_STORE_URI", previous.c_str(), 1);
    return view;
  }
  std::string TlsView(bool client_cert,
                      const std::filesystem::path& ca = {}) const {
    std::string o =
        "tls=true&tlsCAFile=" + (ca.empty() ? certs_.ca : ca).string();
    if (client_cert) o += "&tlsCertificateKeyFile=" + certs_.client_pem.string();
    return o;
  }

  // config.yaml with all three stores at `addr` with these further keys (one
  // "    Key: value" line each), the endpoint on a free port, a retry limit
  // long enough to outlast a refusal.
  void ConfigureStores(const std::string& addr,
                       const std::vector<std::string>& keys) {
    dir_.Write("rule.yaml", kE2eRules);
    std::string block = "mongodb:\n";
    for (const char* name : {"main", "extract", "site"}) {
      block += std::string("  ") + name + ":\n    mongodbAddr: \"" + addr +
               "\"\n    size: 4\n    dbName: " + db_ + "\n";
      for (const std::string& k : keys) block += "    " + k + "\n";
    }
    std::string text = ConfigText(
        next_.port(),
        "scoringPoolSize: 2\npreferPoolSize: 2\nstoreRetryLimit: 300\n"
        "rangeRetryPause: 1\nmetrics:\n  addr: \"127.0.0.1:" +
            std::to_string(http_port_) + "\"\n");
    const std::size_t logger = text.find("logger:");
    ASSERT_NE(logger, std::string::npos);
    WriteConfig(block + text.substr(logger));
  }

  std::optional<httplib::Result> Readyz() {
    httplib::Client client("127.0.0.1", http_port_);
    client.set_connection_timeout(2);
    client.set_read_timeout(5);
    httplib::Result res = client.Get("/readyz");
    if (!res) return std::nullopt;
    return res;
  }

  // Waits until /readyz answers 503 with every part of `says` in its body;
  // the last body seen goes into `body`.
  bool ReadyzSays(const std::vector<std::string>& says, std::string& body) {
    return WaitUntil(
        [&] {
          std::optional<httplib::Result> res = Readyz();
          if (!res || !*res) return false;
          body = (*res)->body;
          if ((*res)->status != 503) return false;
          for (const std::string& s : says) {
            if (body.find(s) == std::string::npos) return false;
          }
          return true;
        },
        30s);
  }

  // Announces `range`, expects it processed and announced, and its result
  // in `view`.
  void ExpectRangeCompletes(const GroupedRange& range, E2eStore& view,
                            std::chrono::seconds wait = 60s) {
    std::optional<std::string> done = NextPayload(next_, wait);
    ASSERT_TRUE(done) << LogText();
    EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
    view.MarkReady(range.Last());
    ExpectFaultFreeResult(view, range);
  }

  void ExpectPasswordHidden(Process& node) {
    EXPECT_EQ(LogText().find(kPassword), std::string::npos) << LogText();
    EXPECT_EQ(node.Stderr().find(kPassword), std::string::npos);
    EXPECT_EQ(node.Stdout().find(kPassword), std::string::npos);
    httplib::Client client("127.0.0.1", http_port_);
    httplib::Result status = client.Get("/status");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body.find(kPassword), std::string::npos);
  }

  TempDir cert_dir_;
  TestCerts certs_;
  std::uint16_t http_port_ = FreeTcpPort();
};

TEST_F(SecuredStoreTest, RangeOverTlsOnlyStore) {
  SecureStore store(TlsOnly());
  auto view = ViewOf(store, TlsView(false));
  const GroupedRange range{"a1", 3};
  range.Seed(*view);
  // Keys spelt as operators do: any case and punctuation.
  ConfigureStores(store.Addr(),
                  {"tls: true", "tls_ca_file: \"" + certs_.ca.string() + "\""});
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  ExpectRangeCompletes(range, *view);
}

TEST_F(SecuredStoreTest, RangeOverStoreThatRequiresClientCertificates) {
  SecureStore store(TlsOnly(true));
  auto view = ViewOf(store, TlsView(true));
  const GroupedRange range{"a2", 3};
  range.Seed(*view);
  ASSERT_FALSE(HasFailure()) << store.Log();

  // Without a client certificate the store ends every connection: held.
  ConfigureStores(store.Addr(),
                  {"Tls: true", "TlsCaFile: \"" + certs_.ca.string() + "\""});
  {
    auto node = StartRunning();
    Announce(range.First(), range.Last());
    std::string body;
    EXPECT_TRUE(ReadyzSays({"mongodb.main: ", "TlsCertificateKeyFile"}, body))
        << body;
    EXPECT_FALSE(NextPayload(next_, 3s));
    node->Kill();
  }

  ConfigureStores(store.Addr(),
                  {"Tls: true", "TlsCaFile: \"" + certs_.ca.string() + "\"",
                   "TlsCertificateKeyFile: \"" + certs_.client_pem.string() +
                       "\""});
  auto node = StartRunning();
  // The range the killed node had accepted resumes from its journal.
  ExpectRangeCompletes(range, *view);
}

TEST_F(SecuredStoreTest, WrongAuthorityHoldsTheRangeUntilTheStoreIsTrusted) {
  SecureStore store(TlsOnly());
  const GroupedRange range{"a3", 3};
  // Kept to the end: a view drops its database when it goes.
  auto seeding = ViewOf(store, TlsView(false));
  range.Seed(*seeding);
  // The node trusts another authority than the one that signed the store's
  // certificate.
  ConfigureStores(store.Addr(), {"Tls: true", "TlsCaFile: \"" +
                                                  certs_.other_ca.string() +
                                                  "\""});
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  std::string body;
  EXPECT_TRUE(ReadyzSays({"stores not answering: main extract site",
                          "mongodb.main: TLS", "certificate verify failed"},
                         body))
      << body;
  EXPECT_FALSE(NextPayload(next_, 3s)) << "announced over an untrusted store";

  // The store gets a certificate of the authority the node trusts.
  SecureStore::Options renewed = TlsOnly();
  renewed.cert = certs_.other_server_cert;
  store.Restart(renewed);
  std::optional<std::string> done = NextPayload(next_, 120s);
  ASSERT_TRUE(done) << LogText();
  EXPECT_EQ(*done, NextNotification(range.First(), range.Last()));
  auto view = ViewOf(store, TlsView(false, certs_.other_ca));
  ExpectFaultFreeResult(*view, range);
}

TEST_F(SecuredStoreTest, PlainTextAgainstTlsOnlyStoreSaysItMayRequireTls) {
  SecureStore store(TlsOnly());
  const GroupedRange range{"a4", 3};
  auto seeding = ViewOf(store, TlsView(false));
  range.Seed(*seeding);
  ConfigureStores(store.Addr(), {});
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  std::string body;
  EXPECT_TRUE(ReadyzSays({"mongodb.main: ", "may require TLS (Tls)"}, body))
      << body;
  EXPECT_FALSE(NextPayload(next_, 3s)) << "announced over a refusing store";

  // The same store and data, now on plain text: the held range completes.
  SecureStore::Options plain;
  store.Restart(plain);
  auto view = ViewOf(store, "");
  ExpectRangeCompletes(range, *view, 120s);
}

TEST_F(SecuredStoreTest, ScramWithPasswordFile) {
  SecureStore::Options o;
  o.user = "prefer";
  o.password = kPassword;
  SecureStore store(o);
  auto view = ViewOf(store, "authSource=admin",
                     "prefer:" + std::string(kPassword) + "@");

  const GroupedRange range{"a5", 3};
  range.Seed(*view);
  // A credential file as systemd writes it, with one trailing newline.
  const auto password_file =
      dir_.Write("credentials/mongodb", std::string(kPassword) + "\n");
  ConfigureStores(store.Addr(),
                  {"UserName: prefer",
                   "PasswordFile: \"" + password_file.string() + "\"",
                   "AuthMechanism: SCRAM-SHA-256", "AuthSource: admin"});
  auto node = StartRunning();
  Announce(range.First(), range.Last());
  ExpectRangeCompletes(range, *view);
  ExpectPasswordHidden(*node);
}

TEST_F(SecuredStoreTest, WrongPasswordIsNamedAndHoldsTheRange) {
  SecureStore::Options o;
  o.user = "prefer";
  o.password = "the-right-one";
  SecureStore store(o);
  const auto password_file = dir_.Write("pw", std::string(kPassword) + "\n");
  ConfigureStores(store.Addr(),
                  {"UserName: prefer",
                   "PasswordFile: \"" + password_file.string() + "\""});
  auto node = StartRunning();
  const GroupedRange range{"a6", 1};
  Announce(range.First(), range.Last());
  std::string body;
  EXPECT_TRUE(ReadyzSays({"mongodb.main: authentication failed",
                          "mongodb.extract: authentication failed",
                          "mongodb.site: authentication failed"},
                         body))
      << body;
  EXPECT_FALSE(NextPayload(next_, 3s)) << "announced with refused credentials";
  ExpectPasswordHidden(*node);
  EXPECT_EQ(body.find(kPassword), std::string::npos);

  // The operator tool's online check says the same, as an error of each
  // section, without the password.
  Process ctl({CtlBinary(),
               {"check", "--config", (dir_.path() / "config.yaml").string(),
                "--rules", (dir_.path() / "rule.yaml").string()},
               dir_.path(),
               {}});
  const std::optional<int> status = ctl.Wait(60s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string said = ctl.Stdout() + ctl.Stderr();
  for (const char* section :
       {"mongodb.main", "mongodb.extract", "mongodb.site"}) {
    EXPECT_NE(said.find(std::string(section) + ": " + store.Addr() +
                        " refused the node: authentication failed"),
              std::string::npos)
        << said;
  }
  EXPECT_EQ(said.find(kPassword), std::string::npos) << said;
}

// Files the node cannot use end start-up with exit 1 and a message naming
// the section, the key and the file; no store is contacted.
TEST_F(SecuredStoreTest, UnusableFilesEndStartUp) {
  const auto garbage = dir_.Write("garbage.pem", "not a certificate\n");
  const auto empty = dir_.Write("empty", "");
  const std::string missing = (dir_.path() / "missing").string();
  struct Case {
    std::vector<std::string> keys;
    std::string key;
    std::string file;
  };
  const Case cases[] = {
      {{"UserName: prefer", "PasswordFile: \"" + missing + "\""},
       "PasswordFile",
       missing},
      {{"UserName: prefer", "PasswordFile: \"" + empty.string() + "\""},
       "PasswordFile",
       empty.string()},
      {{"Tls: true", "TlsCaFile: \"" + garbage.string() + "\""},
       "TlsCaFile",
       garbage.string()},
      {{"Tls: true", "TlsCaFile: \"" + missing + "\""}, "TlsCaFile", missing},
      // A certificate without its key.
      {{"Tls: true",
        "TlsCertificateKeyFile: \"" + certs_.client_cert.string() + "\""},
       "TlsCertificateKeyFile",
       certs_.client_cert.string()},
      // A file named without TLS would be ignored: refused instead.
      {{"TlsCaFile: \"" + certs_.ca.string() + "\""},
       "TlsCaFile",
       certs_.ca.string()},
  };
  for (const Case& c : cases) {
    ConfigureStores(TestStoreAddr(), c.keys);
    // The unit's start-up check finds it first, without a store.
    Process ctl({CtlBinary(),
                 {"check", "--offline", "--config",
                  (dir_.path() / "config.yaml").string(), "--rules",
                  (dir_.path() / "rule.yaml").string()},
                 dir_.path(),
                 {}});
    const std::optional<int> checked = ctl.Wait(30s);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, 1) << c.key;
    EXPECT_NE(ctl.Stdout().find(c.key + " " + c.file), std::string::npos)
        << ctl.Stdout();

    auto node = Start({});
    const std::optional<int> status = node->Wait(15s);
    ASSERT_TRUE(status) << c.key << ": the node did not end";
    EXPECT_EQ(*status, 1) << c.key;
    const std::string said = node->Stderr() + LogText();
    EXPECT_NE(said.find("mongodb.main"), std::string::npos) << said;
    EXPECT_NE(said.find(c.key + " " + c.file), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace prefer::testing
