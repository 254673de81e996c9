// UniqueFd: a file descriptor with one owner. Move-only; the destructor
// closes it. Closing errors are ignored: there is no one to report them to.
// Using one descriptor from several threads at once is as safe as the calls
// made on it; moving, resetting or destroying the owner is not.
#ifndef PREFER_PLATFORM_UNIQUE_FD_H_
#define PREFER_PLATFORM_UNIQUE_FD_H_

#include <unistd.h>

#include <utility>

namespace prefer {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() noexcept { Reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor, if any.
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace prefer

#endif  // PREFER_PLATFORM_UNIQUE_FD_H_
