/*
 * Wraps the system calls that create, bind and name an IPv4 UDP socket, turning errno into a
 * Status.
 */
#include "udp/udp_socket.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "platform/sys_call.h"

namespace prefer {

Result<UdpSocket> UdpSocket::Open() {
  // SOCK_CLOEXEC applies from creation, so a program started by another thread cannot inherit the
  // descriptor.
  UdpSocket sock(
      UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)));
  if (!sock.valid()) return ErrnoStatus(errno);
  return sock;
}

Status UdpSocket::Bind(const UdpAddress& local) {
  if (::bind(fd(), local.sock_addr(), local.size()) != 0)
    return ErrnoStatus(errno);
  return Status::Ok();
}

UdpAddress UdpSocket::LocalAddress() const {
  sockaddr_storage ss{};
  // getsockname reads this as the buffer's capacity and overwrites it with the address's real
  // length.
  socklen_t len = sizeof(ss);
  if (!valid() ||
      ::getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return UdpAddress();
  }
  return UdpAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

}  // namespace prefer
