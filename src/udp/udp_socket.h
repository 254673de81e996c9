// UdpSocket: an owned IPv4 UDP socket, or none. Move-only; the descriptor is
// closed by the destructor. Sending and receiving on one socket from several
// threads at once is safe (each datagram goes out or comes in whole); moving
// or closing it is not.
#ifndef PREFER_UDP_UDP_SOCKET_H_
#define PREFER_UDP_UDP_SOCKET_H_

#include <utility>

#include "common/status.h"
#include "platform/unique_fd.h"
#include "udp/udp_address.h"

namespace prefer {

class UdpSocket {
 public:
  // None.
  UdpSocket() = default;
  // Takes ownership of the socket `fd`.
  explicit UdpSocket(UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  // A new IPv4 UDP socket, not bound; a failure is the system's reason.
  static Result<UdpSocket> Open();
  // Whether a socket of Open can send to `to`: it is an IPv4 socket, so an
  // IPv6 destination fails every attempt.
  static bool CanSendTo(const UdpAddress& to) { return to.is_ipv4(); }
  // Binds the socket to `local`; a failure is the system's reason.
  Status Bind(const UdpAddress& local);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void Reset() noexcept { fd_.Reset(); }

  // The address the socket is bound to; unspecified when there is none.
  UdpAddress LocalAddress() const;

 private:
  UniqueFd fd_;
};

}  // namespace prefer

#endif  // PREFER_UDP_UDP_SOCKET_H_
