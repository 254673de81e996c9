// Address-space limits for the tests of what the node does when it runs out
// of threads or memory: whether this build can run under such a limit, and a
// limit for the calling process a given number of bytes above what it maps
// now. Header only.
#ifndef PREFER_TESTS_ADDRESS_LIMIT_H_
#define PREFER_TESTS_ADDRESS_LIMIT_H_

#include <sys/resource.h>

#include <cstddef>
#include <fstream>
#include <string>

// The sanitizers reserve terabytes of shadow memory at start: a process of
// such a build cannot run under an address-space limit at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PREFER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PREFER_TEST_SANITIZED 1
#endif
#endif

namespace prefer::testing {

inline constexpr bool kSanitizedBuild =
#ifdef PREFER_TEST_SANITIZED
    true;
#else
    false;
#endif

// The bytes the calling process maps now (VmSize), or 0.
inline std::size_t MappedBytes() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmSize:") {
      std::size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

// Limits the calling process's address space to `headroom` bytes above what
// it maps now. False when it could not.
inline bool LimitAddressSpace(std::size_t headroom) {
  const std::size_t now = MappedBytes();
  if (now == 0) return false;
  const rlimit limit{now + headroom, now + headroom};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// The stack a new thread maps by default (RLIMIT_STACK), or 0 when that is
// unlimited.
inline std::size_t ThreadStackBytes() {
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) != 0 || stack.rlim_cur == RLIM_INFINITY)
    return 0;
  return stack.rlim_cur;
}

}  // namespace prefer::testing

#endif  // PREFER_TESTS_ADDRESS_LIMIT_H_
