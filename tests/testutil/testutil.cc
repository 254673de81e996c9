#include "testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace prefer::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ =
        fs::temp_directory_path() / ("prefer-test-" + std::to_string(getpid()) +
                                     "-" + std::to_string(rd()));
    // create_directory returns false when the directory already exists, so a name clash draws a
    // new number instead of sharing a directory.
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view relative,
                        std::string_view content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so it is flushed and closed
  // before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

namespace {

// A setting of the store this test uses: under the name with `private_name`
// for the tests CTest marks as users of the private store (they stop, kill or
// freeze it, or write its fixed databases), where scripts/test.sh started one;
// else under `shared_name`.
const char* StoreSetting(const char* shared_name, const char* private_name) {
  const char* marked = std::getenv("PREFER_TEST_PRIVATE_STORE");
  if (marked != nullptr && std::string_view(marked) == "1") {
    const char* value = std::getenv(private_name);
    if (value != nullptr && *value != '\0') return value;
  }
  const char* value = std::getenv(shared_name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

std::string TestStoreUri() {
  const char* uri =
      StoreSetting("PREFER_TEST_STORE_URI", "PREFER_PRIVATE_STORE_URI");
  return uri != nullptr ? uri : "mongodb://127.0.0.1:27117";
}

std::string TestStoreAddr() {
  std::string uri = TestStoreUri();
  const std::string scheme = "mongodb://";
  if (uri.rfind(scheme, 0) == 0) uri = uri.substr(scheme.size());
  return uri.substr(0, uri.find('/'));
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + "_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++);
}

fs::path NodeBinary() {
  const char* bin = std::getenv("PREFER_NODE_BIN");
  return bin ? fs::path(bin) : fs::path("prefer-node");
}

fs::path SourceDir() {
  const char* dir = std::getenv("PREFER_SOURCE_DIR");
  return dir ? fs::path(dir) : fs::current_path();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace prefer::testing

namespace prefer::testing {

fs::path TestStoreDir() {
  const char* dir =
      StoreSetting("PREFER_TEST_STORE_DIR", "PREFER_PRIVATE_STORE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

bool TestStoreCommand(const std::string& command) {
  const fs::path dir = TestStoreDir();
  // An empty path stands for an unset variable, so false means either that there is no store
  // directory or that the script failed.
  if (dir.empty()) return false;
  const fs::path script = SourceDir() / "scripts" / "test-store.sh";
  const std::string line = "bash '" + script.string() + "' " + command + " '" +
                           dir.string() + "' >/dev/null";
  return std::system(line.c_str()) == 0;
}

std::uint16_t FreePort(int type) {
  // Below the kernel's ephemeral range, so that no socket bound to port 0
  // (a test peer, a store connection, another suite on the machine) can be
  // handed the port between this check and the node's own bind.
  int low = 32768;
  {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int from = 0;
    if (range >> from && from > 2048) low = from;
  }
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}() ^
                           static_cast<unsigned>(getpid()));
  std::uniform_int_distribution<int> in(1024, low - 1);
  // The test stores' ports (scripts/test.sh lists them): free while a fault
  // test has its store down, but needed again when it restarts.
  static const std::vector<int> reserved = [] {
    std::vector<int> ports;
    const char* list = std::getenv("PREFER_RESERVED_PORTS");
    std::istringstream in(list != nullptr ? list : "");
    for (int p; in >> p;) ports.push_back(p);
    return ports;
  }();
  for (;;) {
    std::uint16_t port;
    {
      std::lock_guard<std::mutex> hold(mu);
      port = static_cast<std::uint16_t>(in(pick));
    }
    if (std::find(reserved.begin(), reserved.end(), port) != reserved.end()) {
      continue;
    }
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free =
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
}

std::uint16_t FreeTcpPort() { return FreePort(SOCK_STREAM); }

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

ShellRun RunShell(const std::string& command) {
  ShellRun r;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) {
    r.out.append(buf.data(), n);
  }
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

}  // namespace prefer::testing
