/*
 * Drops the written prefix from the view after each successful write, so a false return may follow
 * a partial write.
 */
#include "platform/write_all.h"

#include <unistd.h>

#include "platform/sys_call.h"

namespace prefer {

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace prefer
