// The "host:port" form of the HTTP endpoint's address, as both the node (at
// start-up) and prefer-ctl check read it; and the two system-call rules.
#include "platform/listen_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/sys_call.h"

namespace prefer {
namespace {

TEST(ListenAddressTest, HostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464},
      {":9464", true, "0.0.0.0", 9464},
      {"[::1]:1", true, "::1", 1},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1:70000", false, "", 0},
      {"127.0.0.1:99999", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:000080", false, "", 0},
      {"9464", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    const std::optional<ListenAddress> a = ParseListenAddress(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    // A refused text has no value to look into, so the field checks apply to accepted ones.
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

TEST(SysCallTest, RetriesOnlyAnInterruptedCall) {
  int calls = 0;
  // Calls one and two return -1 with EINTR and are repeated; the third returns 7, which comes back
  // unchanged.
  const int result = RetryOnEintr([&] {
    ++calls;
    errno = calls < 3 ? EINTR : 0;
    return calls < 3 ? -1 : 7;
  });
  EXPECT_EQ(result, 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  const ssize_t failed = RetryOnEintr([&] {
    ++calls;
    return ::read(-1, nullptr, 0);  // EBADF: not retried
  });
  EXPECT_EQ(failed, -1);
  // The errno of the failed call must still be readable after the wrapper returns.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(calls, 1);
}

TEST(SysCallTest, ErrnoBecomesAStatusWithTheSystemsText) {
  const Status plain = ErrnoStatus(ENOENT);
  EXPECT_FALSE(plain.ok());
  EXPECT_EQ(plain.message(), "No such file or directory");
  // The optional context goes in front of the system's text, joined by a colon and a space.
  EXPECT_EQ(ErrnoStatus(EACCES, "open x").message(),
            "open x: Permission denied");
}

}  // namespace
}  // namespace prefer
