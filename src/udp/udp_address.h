// Socket addresses of the transport: the sender of a frame, the destination
// of a send, and the resolution of the local "host:port" text. A UdpAddress
// is a plain value (copy freely); it holds an IPv4 or IPv6 socket address so
// that a destination the IPv4 socket cannot reach is still representable.
// Resolution may do a name lookup and blocks; safe from any thread.
#ifndef PREFER_UDP_UDP_ADDRESS_H_
#define PREFER_UDP_UDP_ADDRESS_H_

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/status.h"

namespace prefer {

class UdpAddress {
 public:
  // The unspecified address (family unset).
  UdpAddress() = default;
  // Copies a socket address; REQUIRES: len <= sizeof(sockaddr_storage).
  UdpAddress(const sockaddr* sa, socklen_t len);

  // A numeric IPv4 ("127.0.0.1") or IPv6 ("::1") address and a port; no name
  // lookup. nullopt when `ip` is not a numeric address.
  static std::optional<UdpAddress> FromNumeric(std::string_view ip,
                                               std::uint16_t port);

  const sockaddr* sock_addr() const {
    return reinterpret_cast<const sockaddr*>(&storage_);
  }
  socklen_t size() const { return size_; }
  bool is_ipv4() const { return storage_.ss_family == AF_INET; }
  std::uint16_t port() const;
  // The numeric address alone: "1.2.3.4", "::1"; "" for the unspecified
  // address.
  std::string Host() const;
  // "1.2.3.4:5", "[::1]:5", or "<none>" for the unspecified address.
  std::string ToString() const;

 private:
  sockaddr_storage storage_{};
  socklen_t size_ = 0;
};

// Resolves a local address "host:port" as an IPv4 UDP address. The host may
// be empty (all IPv4 addresses of the machine), a numeric IPv4 address or a
// name that is looked up; the port is a number 0-65535 or a service name.
// The failure is a one-line reason.
Result<UdpAddress> ResolveUdp4(std::string_view hostport);

}  // namespace prefer

#endif  // PREFER_UDP_UDP_ADDRESS_H_
