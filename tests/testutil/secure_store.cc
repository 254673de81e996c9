/*
 * Builds throwaway certificates by running the openssl command, and runs FerretDB child processes
 * that can use them. MakeTestCerts writes its files into a folder the caller owns, and the
 * resulting paths can go into SecureStore's options. The constructor picks two loopback ports,
 * then Launch forks the server and polls its debug port until it reports ready. Stop ends and
 * reaps the child, and Restart is a Stop followed by a Launch. The ports and the folder with the
 * data and the log stay the same across a restart, and pid_ tells whether there is a child to
 * stop.
 */
#include "testutil/secure_store.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace prefer::testing {
namespace fs = std::filesystem;
namespace {

// The command's output is discarded, so the exception carries the whole command line to show which
// step failed.
void Run(const std::string& line) {
  if (std::system((line + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + line);
  }
}

std::string Q(const fs::path& p) { return "'" + p.string() + "'"; }

// Whether an HTTP GET of `path` on loopback `port` answers 200.
bool HttpOk(std::uint16_t port, const char* path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(req.size())) {
      char buf[64] = {0};
      // The status line comes first in the answer: "HTTP/1.0 200 " is 13 bytes, hence n > 12. A
      // failed or too short read counts as not ready, and Launch simply asks again.
      const ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n > 12 && std::string(buf, static_cast<std::size_t>(n))
                             .find(" 200 ") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The order of the Run calls matters: both authorities must exist before they sign, and each
// request before the x509 call that reads it. `dir` must exist already; the keys and requests stay
// in it too.
TestCerts MakeTestCerts(const fs::path& dir) {
  TestCerts c;
  c.ca = dir / "ca.pem";
  c.other_ca = dir / "other-ca.pem";
  c.server_cert = dir / "server.pem";
  c.server_key = dir / "server.key";
  c.client_cert = dir / "client.crt";
  c.client_key = dir / "client.key";
  c.client_pem = dir / "client.pem";
  const fs::path ca_key = dir / "ca.key";
  const fs::path ext = dir / "server.ext";
  {
    // The inner block closes the stream, so the extension text is on disk before openssl reads it.
    std::ofstream out(ext);
    out << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  const std::string req = "openssl req -newkey rsa:2048 -nodes -sha256 ";
  Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
      "-subj /CN=prefer-test-ca -keyout " + Q(ca_key) + " -out " + Q(c.ca));
  Run("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 "
      "-subj /CN=prefer-other-ca -keyout " + Q(dir / "other-ca.key") +
      " -out " + Q(c.other_ca));
  Run(req + "-subj /CN=localhost -keyout " + Q(c.server_key) + " -out " +
      Q(dir / "server.csr"));
  Run("openssl x509 -req -sha256 -days 2 -in " + Q(dir / "server.csr") +
      " -CA " + Q(c.ca) + " -CAkey " + Q(ca_key) +
      " -CAcreateserial -extfile " + Q(ext) + " -out " + Q(c.server_cert));
  Run(req + "-subj /CN=prefer-client -keyout " + Q(c.client_key) + " -out " +
      Q(dir / "client.csr"));
  Run("openssl x509 -req -sha256 -days 2 -in " + Q(dir / "client.csr") +
      " -CA " + Q(c.ca) + " -CAkey " + Q(ca_key) + " -CAcreateserial -out " +
      Q(c.client_cert));
  c.other_server_cert = dir / "other-server.pem";
  // Signs the same request as server.pem, so server_key fits both certificates and a test can swap
  // the certificate alone.
  Run("openssl x509 -req -sha256 -days 2 -in " + Q(dir / "server.csr") +
      " -CA " + Q(c.other_ca) + " -CAkey " + Q(dir / "other-ca.key") +
      " -CAcreateserial -extfile " + Q(ext) + " -out " +
      Q(c.other_server_cert));
  {
    std::ofstream pem(c.client_pem, std::ios::binary);
    pem << ReadFile(c.client_cert) << ReadFile(c.client_key);
  }
  return c;
}

fs::path FerretDbBinary() {
  const fs::path store = TestStoreDir();
  if (!store.empty()) {
    // A missing or unreadable pid file, or a process that is gone, is no error: the search goes on
    // in the cache folder.
    std::ifstream pid_file(store / "ferretdb.pid");
    long pid = 0;
    if (pid_file >> pid && pid > 0) {
      std::error_code ec;
      const fs::path exe =
          fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      // The link of a binary deleted since its start names a path that no longer exists, hence the
      // second check.
      if (!ec && fs::exists(exe)) return exe;
    }
  }
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  const fs::path root = cache ? fs::path(cache) / "prefer-node"
                              : fs::path(home ? home : "/root") / ".cache" /
                                    "prefer-node";
  std::error_code ec;
  // With `ec`, a missing cache folder gives an empty loop instead of an exception of its own, and
  // the throw below reports it. The first match in directory order wins.
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const fs::path bin = entry.path() / "ferretdb";
    if (entry.path().filename().string().rfind("ferretdb-", 0) == 0 &&
        fs::exists(bin)) {
      return bin;
    }
  }
  throw std::runtime_error("no FerretDB binary found");
}

SecureStore::SecureStore(Options options)
    : options_(std::move(options)),
      port_(FreeTcpPort()),
      debug_port_(FreeTcpPort()) {
  Launch();
}

SecureStore::~SecureStore() { Stop(); }

std::string SecureStore::Addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string SecureStore::Log() const {
  return ReadFile(dir_.path() / "ferretdb.log");
}

// The old process is stopped first because the new one binds the same port; Addr() therefore keeps
// its value.
void SecureStore::Restart(Options options) {
  Stop();
  options_ = std::move(options);
  Launch();
}

void SecureStore::Stop() {
  // Lets Stop run twice, as when the destructor follows an explicit call. It also keeps -1 away
  // from kill, which would signal every process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Allows 100 waits of 50 ms, about 5 seconds, for a clean exit before SIGKILL. The waitpid calls
  // also reap the child, so no zombie stays behind.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void SecureStore::Launch() {
  const fs::path data = dir_.path() / "data";
  fs::create_directories(data);
  const std::string listen = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::string> args = {
      FerretDbBinary().string(),
      "--handler=sqlite",
      "--sqlite-url=file:" + data.string() + "/",
      "--debug-addr=127.0.0.1:" + std::to_string(debug_port_),
      "--state-dir=" + dir_.path().string(),
      "--telemetry=disable",
      "--log-level=warn"};
  if (options_.tls) {
    // The empty address turns the plain listener off, so that TLS is the only way in.
    args.push_back("--listen-addr=");
    args.push_back("--listen-tls=" + listen);
    args.push_back("--listen-tls-cert-file=" + options_.cert.string());
    args.push_back("--listen-tls-key-file=" + options_.key.string());
    if (!options_.client_ca.empty()) {
      args.push_back("--listen-tls-ca-file=" + options_.client_ca.string());
    }
  } else {
    args.push_back("--listen-addr=" + listen);
  }
  if (!options_.user.empty()) {
    args.push_back("--test-enable-new-auth");
    args.push_back("--setup-username=" + options_.user);
    args.push_back("--setup-password=" + options_.password);
    args.push_back("--setup-database=admin");
  }
  const fs::path log = dir_.path() / "ferretdb.log";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Append mode keeps the output of earlier runs, so Log() after a Restart shows those as well.
    std::FILE* out = std::freopen(log.c_str(), "a", stdout);
    std::FILE* err = std::freopen(log.c_str(), "a", stderr);
    (void)out;
    (void)err;
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay unchanged until execv; the
    // closing null pointer marks the end of the list.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    // Reached only when execv fails. _Exit leaves without running the exit handlers the child
    // inherited from the parent.
    std::_Exit(127);
  }
  // Up to 200 waits of 50 ms, about 10 seconds plus the time of the probes. A child that exits
  // early, with 127 after a failed execv for example, ends the wait at once.
  for (int i = 0; i < 200; ++i) {
    if (HttpOk(debug_port_, "/debug/readyz")) return;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("secured test store did not start: " +
                           ReadFile(log));
}

}  // namespace prefer::testing
