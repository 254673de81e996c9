// An owned IPv4 UDP socket descriptor: move-only, closed by its destructor.
// Sending and receiving on one socket from several threads at once is safe
// (each datagram goes out or comes in whole); moving or closing it is not.
#ifndef PREFER_UDP_UDP_SOCKET_H_
#define PREFER_UDP_UDP_SOCKET_H_

#include <unistd.h>

#include <utility>

namespace prefer {

class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) noexcept : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket() { Reset(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void Reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace prefer

#endif  // PREFER_UDP_UDP_SOCKET_H_
