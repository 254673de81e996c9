// The endpoint with a web configuration file (metrics.webConfigFile): HTTPS
// only with tls_server_config, 401 with "WWW-Authenticate: Basic" for every
// path without a listed user, client certificates when required, edits of
// the file applied without a restart, and the endpoint's bounds kept for TLS
// handshakes. The real node binary; certificates made now with openssl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "e2e/e2e_node.h"
#include "testutil/secure_store.h"

namespace prefer::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// bcrypt hashes (cost 4) of "scrape-pw" ($2b$) and "other-pw" ($2y$, as
// htpasswd writes them).
constexpr const char* kScrapeHash =
    "$2b$04$abcdefghijklmnopqrstuuzeMVNBgWPmzf1UcuvEb420T5XaqKaiq";
constexpr const char* kOtherHash =
    "$2y$04$ABCDEFGHIJKLMNOPQRSTUuZYo06VDEea3bzC4oFfWb8w7qxD608FG";

int OpenQuiet(std::uint16_t port, const std::string& first_bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (!first_bytes.empty()) {
    (void)::send(fd, first_bytes.data(), first_bytes.size(), MSG_NOSIGNAL);
  }
  return fd;
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd",
                                        ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

class SecuredEndpointTest : public E2eNodeTest {
 protected:
  SecuredEndpointTest() : certs_(MakeTestCerts(cert_dir_.path())) {}

  void WriteWebConfig(const std::string& text) {
    const fs::path tmp = dir_.path() / "web-config.yml.tmp";
    { std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text; }
    fs::rename(tmp, web_config_);
  }
  std::string TlsSection(const std::string& extra = "") const {
    return "tls_server_config:\n  cert_file: " + certs_.server_cert.string() +
           "\n  key_file: " + certs_.server_key.string() + "\n" + extra;
  }
  static std::string Users() {
    return std::string("basic_auth_users:\n  prometheus: ") + kScrapeHash +
           "\n  other: " + kOtherHash + "\n";
  }

  void ConfigureEndpoint() {
    Configure(2, 2, next_.port(),
              "metrics:\n  addr: \"127.0.0.1:" + std::to_string(http_port_) +
                  "\"\n  webConfigFile: \"" + web_config_.string() + "\"\n");
  }

  std::unique_ptr<httplib::SSLClient> Https(bool client_cert = false) const {
    auto c = client_cert ? std::make_unique<httplib::SSLClient>(
                               "127.0.0.1", http_port_,
                               certs_.client_cert.string(),
                               certs_.client_key.string())
                         : std::make_unique<httplib::SSLClient>("127.0.0.1",
                                                                http_port_);
    c->set_ca_cert_path(certs_.ca.string());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(2);
    c->set_read_timeout(3);
    return c;
  }
  httplib::Client Http() const {
    httplib::Client c("127.0.0.1", http_port_);
    c.set_connection_timeout(2);
    c.set_read_timeout(3);
    return c;
  }

  TempDir cert_dir_;
  TestCerts certs_;
  std::uint16_t http_port_ = FreeTcpPort();
  fs::path web_config_ = dir_.path() / "web-config.yml";
};

TEST_F(SecuredEndpointTest, HttpsOnlyAndEveryPathNeedsAListedUser) {
  WriteWebConfig(TlsSection() + Users());
  ConfigureEndpoint();
  auto node = StartRunning();

  // Plain HTTP gets no answer on the TLS port.
  EXPECT_FALSE(Http().Get("/healthz"));

  for (const char* path : {"/metrics", "/healthz", "/readyz", "/status",
                           "/no-such-path"}) {
    auto c = Https();
    httplib::Result res = c->Get(path);
    ASSERT_TRUE(res) << path << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 401) << path;
    EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Basic", 0), 0u)
        << path;

    c->set_basic_auth("prometheus", "wrong");
    res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;

    c->set_basic_auth("nobody", "scrape-pw");
    res = c->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 401) << path;
  }
  struct User {
    const char* name;
    const char* password;
  };
  for (const User& u : {User{"prometheus", "scrape-pw"},
                        User{"other", "other-pw"}}) {
    auto c = Https();
    c->set_basic_auth(u.name, u.password);
    // Twice: the second answer comes from the remembered check.
    for (int i = 0; i < 2; ++i) {
      httplib::Result res = c->Get("/metrics");
      ASSERT_TRUE(res) << u.name;
      EXPECT_EQ(res->status, 200) << u.name;
      EXPECT_NE(res->body.find("prefer_node_"), std::string::npos);
    }
    httplib::Result health = c->Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "ok\n");
  }
  // Prometheus's own tool accepts the file the node serves with.
  const std::string check = "promtool check web-config '" +
                            web_config_.string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << ReadFile(web_config_);

  // A certificate from an authority the client does not trust is refused by
  // the client: the endpoint presents the configured one.
  httplib::SSLClient untrusting("127.0.0.1", http_port_);
  untrusting.set_ca_cert_path(certs_.other_ca.string());
  untrusting.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusting.Get("/healthz"));
}

TEST_F(SecuredEndpointTest, ClientCertificatesRequired) {
  WriteWebConfig(TlsSection("  client_ca_file: " + certs_.ca.string() +
                            "\n  client_auth_type: RequireAndVerifyClientCert\n"));
  ConfigureEndpoint();
  auto node = StartRunning();

  EXPECT_FALSE(Https(false)->Get("/healthz")) << "answered without a client "
                                                 "certificate";
  auto c = Https(true);
  httplib::Result res = c->Get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  res = c->Get("/status");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

TEST_F(SecuredEndpointTest, EditsApplyWithoutARestart) {
  // Plain HTTP without users first.
  WriteWebConfig("");
  ConfigureEndpoint();
  auto node = StartRunning();
  {
    httplib::Result res = Http().Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // A user is added: within seconds every request needs it.
  WriteWebConfig(Users());
  EXPECT_TRUE(WaitUntil(
      [&] {
        httplib::Result res = Http().Get("/metrics");
        return res && res->status == 401;
      },
      10s))
      << LogText();
  {
    httplib::Client c = Http();
    c.set_basic_auth("prometheus", "scrape-pw");
    httplib::Result res = c.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // A broken edit keeps what was in use, and says so in the log.
  WriteWebConfig("basic_auth_users: [not, a, mapping\n");
  EXPECT_TRUE(WaitForLog("metrics.webConfigFile not reloaded"));
  {
    httplib::Client c = Http();
    c.set_basic_auth("prometheus", "scrape-pw");
    httplib::Result res = c.Get("/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }

  // TLS is switched on: new connections speak only HTTPS.
  WriteWebConfig(TlsSection() + Users());
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto c = Https();
        c->set_basic_auth("prometheus", "scrape-pw");
        httplib::Result res = c->Get("/healthz");
        return res && res->status == 200;
      },
      10s))
      << LogText();
  EXPECT_FALSE(Http().Get("/healthz"));
  EXPECT_TRUE(node->running());
}

TEST_F(SecuredEndpointTest, UnusableFileEndsStartUp) {
  const std::string cases[] = {
      "",  // the file is missing
      "basic_auth_users:\n  prometheus: not-a-bcrypt-hash\n",
      "tls_server_config:\n  cert_file: /nonexistent/cert.pem\n  key_file: "
      "/nonexistent/key.pem\n",
      "tls_server_config:\n  cert_file: x\n  key_file: y\n  "
      "client_auth_type: RequestClientCert\n",
      "unknown_section: {}\n",
  };
  bool first = true;
  for (const std::string& text : cases) {
    if (first) {
      std::error_code ec;
      fs::remove(web_config_, ec);
      first = false;
    } else {
      WriteWebConfig(text);
    }
    ConfigureEndpoint();
    auto node = Start({});
    const std::optional<int> status = node->Wait(15s);
    ASSERT_TRUE(status) << text;
    EXPECT_NE(*status, 0) << text;
    const std::string said = node->Stderr() + LogText();
    EXPECT_NE(said.find("metrics.webConfigFile"), std::string::npos)
        << text << "\n" << said;
  }
}

// Quiet clients that stall their TLS handshake cost what idle ones do: the
// node keeps a bounded number of connections and health checks get through.
TEST_F(SecuredEndpointTest, StalledHandshakesNeitherBlockHealthNorTakeFds) {
  WriteWebConfig(TlsSection());
  ConfigureEndpoint();
  auto node = StartRunning();
  ASSERT_TRUE(Https()->Get("/healthz"));
  const long before = OpenDescriptors(node->pid());

  // Half never write; half send the first bytes of a ClientHello and stop.
  constexpr int kQuiet = 300;
  std::vector<int> quiet;
  for (int i = 0; i < kQuiet; ++i) {
    const int fd = OpenQuiet(
        http_port_, i % 2 == 0 ? "" : std::string("\x16\x03\x01\x02\x00", 5));
    if (fd >= 0) quiet.push_back(fd);
  }
  ASSERT_GT(quiet.size(), 200u);
  for (int i = 0; i < 5; ++i) {
    httplib::Result res = Https()->Get("/healthz");
    ASSERT_TRUE(res) << "health check " << i << " got no answer";
    EXPECT_EQ(res->status, 200);
  }
  EXPECT_LT(OpenDescriptors(node->pid()), before + 64 + 16);
  for (int fd : quiet) ::close(fd);
}

// The example scrape configuration of a secured node, checked by Prometheus's
// own tool.
TEST(SecuredDeployFiles, ScrapeConfigurationIsValid) {
  const fs::path file =
      SourceDir() / "deploy" / "prometheus" / "prometheus-secured.yml";
  ASSERT_TRUE(fs::exists(file));
  const std::string check =
      "cd '" + file.parent_path().string() +
      "' && promtool check config prometheus-secured.yml >/dev/null 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

}  // namespace
}  // namespace prefer::testing
