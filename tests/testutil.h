// Helpers shared by the tests: temporary folders, the test store's address,
// names that keep tests apart, and where the built binary and the sources are.
#ifndef PREFER_TESTS_TESTUTIL_H_
#define PREFER_TESTS_TESTUTIL_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace prefer::testing {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to path()/relative, creating folders on the way.
  std::filesystem::path Write(std::string_view relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// The connection string of the test store the test script started: the
// shared one, or for a test marked in tests/CMakeLists.txt as a user of the
// private store, that one.
std::string TestStoreUri();
// "host:port" of the test store, as a seed list entry.
std::string TestStoreAddr();
// A name no other test run uses: prefix, process id and a counter.
std::string UniqueName(std::string_view prefix);
// The built node binary and the source tree.
std::filesystem::path NodeBinary();
std::filesystem::path SourceDir();
// The folder of the test store this test may stop, kill and restart: the
// private store of scripts/test.sh (PREFER_PRIVATE_STORE_DIR) for a test
// marked as its user, else PREFER_TEST_STORE_DIR; empty when neither is set.
// scripts/test.sh never exports the shared store's folder: tests run side by
// side on it.
std::filesystem::path TestStoreDir();
// Runs scripts/test-store.sh `command` (stop, restart, kill, freeze, thaw)
// on that store and waits for it; true when the script succeeded.
bool TestStoreCommand(const std::string& command);
// A port on loopback that was free a moment ago, for a socket of `type`
// (SOCK_STREAM, SOCK_DGRAM); never one the kernel hands out for port 0, nor
// one of the test stores' ports (PREFER_RESERVED_PORTS, set by
// scripts/test.sh).
std::uint16_t FreePort(int type);
// A TCP port on loopback that was free a moment ago.
std::uint16_t FreeTcpPort();
// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// `s` quoted for a POSIX shell, as one word.
std::string ShellQuote(const std::string& s);

// What a shell command printed on standard output, and its exit status (-1
// when it could not be run or did not exit).
struct ShellRun {
  int status = -1;
  std::string out;
};
// Runs `command` with /bin/sh and waits for it.
ShellRun RunShell(const std::string& command);

}  // namespace prefer::testing

#endif  // PREFER_TESTS_TESTUTIL_H_
