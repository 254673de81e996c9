// Writing a whole buffer to a file descriptor: goes on after short writes
// and interrupted calls. Stateless; any thread.
#ifndef PREFER_PLATFORM_WRITE_ALL_H_
#define PREFER_PLATFORM_WRITE_ALL_H_

#include <string_view>

namespace prefer {

// True when every byte of `data` was written to `fd`.
bool WriteAll(int fd, std::string_view data);

}  // namespace prefer

#endif  // PREFER_PLATFORM_WRITE_ALL_H_
