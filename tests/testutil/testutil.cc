#include "testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace prefer::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ =
        fs::temp_directory_path() / ("prefer-test-" + std::to_string(getpid()) +
                                     "-" + std::to_string(rd()));
    if (fs::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(std::string_view relative,
                        std::string_view content) const {
  fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string TestStoreUri() {
  const char* uri = std::getenv("PREFER_TEST_STORE_URI");
  return uri && *uri ? uri : "mongodb://127.0.0.1:27117";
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
  const char* dir = std::getenv("PREFER_TEST_STORE_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

bool TestStoreCommand(const std::string& command) {
  const fs::path dir = TestStoreDir();
  if (dir.empty()) return false;
  const fs::path script = SourceDir() / "scripts" / "test-store.sh";
  const std::string line = "bash '" + script.string() + "' " + command + " '" +
                           dir.string() + "' >/dev/null";
  return std::system(line.c_str()) == 0;
}

std::uint16_t FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace prefer::testing
