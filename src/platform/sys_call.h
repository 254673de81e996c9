// The two rules every system call of the node follows: a call interrupted by
// a signal (EINTR) is made again, and a failure becomes a Status carrying the
// system's text for its errno. Pure helpers; safe from any thread.
#ifndef PREFER_PLATFORM_SYS_CALL_H_
#define PREFER_PLATFORM_SYS_CALL_H_

#include <cerrno>
#include <string_view>

#include "common/status.h"

namespace prefer {

// Runs `call` (a system call returning -1 and setting errno on failure)
// again for as long as it fails with EINTR; gives its last result, with
// errno as that call left it.
template <class Call>
auto RetryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

// A failure whose text is the system's text for `err`, after "`what`: " when
// `what` is not empty.
Status ErrnoStatus(int err, std::string_view what = {});

}  // namespace prefer

#endif  // PREFER_PLATFORM_SYS_CALL_H_
