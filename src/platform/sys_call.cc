/*
 * Wraps the system's text for an errno in a failure Status: ENOENT with "open" gives "open: No
 * such file or directory".
 */
#include "platform/sys_call.h"

#include <cstring>
#include <string>

namespace prefer {

Status ErrnoStatus(int err, std::string_view what) {
  std::string text = std::strerror(err);
  if (what.empty()) return Status::Error(std::move(text));
  return Status::Error(std::string(what) + ": " + text);
}

}  // namespace prefer
