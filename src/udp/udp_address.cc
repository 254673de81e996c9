/*
 * Converts socket addresses to and from text over one sockaddr_storage, whose family field decides
 * how its bytes are read. Text comes in by two routes: FromNumeric parses a literal without a
 * lookup, while ResolveUdp4 splits "host:port" and hands the halves to getaddrinfo. Both end in
 * the copying constructor, so the result does not depend on the source's lifetime.
 */
#include "udp/udp_address.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <memory>

namespace prefer {

UdpAddress::UdpAddress(const sockaddr* sa, socklen_t len) {
  // A refused input leaves the zeroed storage and size 0 of the member initializers, which is the
  // unspecified address.
  if (sa == nullptr || len > sizeof(storage_)) return;
  std::memcpy(&storage_, sa, len);
  size_ = len;
}

std::optional<UdpAddress> UdpAddress::FromNumeric(std::string_view ip,
                                                  std::uint16_t port) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    // Stored in network byte order; port() converts it back.
    v4.sin_port = htons(port);
    return UdpAddress(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return UdpAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
  }
  return std::nullopt;
}

std::uint16_t UdpAddress::port() const {
  if (storage_.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (storage_.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string UdpAddress::Host() const {
  // Sized for the longest IPv6 text with its terminator, so IPv4 fits too.
  char buf[INET6_ADDRSTRLEN] = {};
  if (storage_.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    return buf;
  }
  if (storage_.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    return buf;
  }
  return "";
}

std::string UdpAddress::ToString() const {
  if (storage_.ss_family == AF_INET) {
    return Host() + ":" + std::to_string(port());
  }
  if (storage_.ss_family == AF_INET6) {
    // The brackets keep the address's own colons apart from the one before the port.
    return "[" + Host() + "]:" + std::to_string(port());
  }
  return "<none>";
}

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const noexcept { freeaddrinfo(ai); }
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<UdpAddress> ResolveUdp4(std::string_view hostport) {
  const auto fail = [](std::string why) -> Result<UdpAddress> {
    return Status::Error(std::move(why));
  };
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:53" gives "[::1]" and "53".
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string host(hostport.substr(0, colon));
  const std::string port(hostport.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port.empty()) return fail("missing port number");
  // The length test runs first, so stoi sees at most five digits and cannot overflow: "65536"
  // fails by value, "000080" by length.
  if (AllDigits(port) && (port.size() > 5 || std::stoi(port) > 65535)) {
    return fail("invalid port \"" + port + "\"");
  }

  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  // Matters only for an empty host: the null node then yields the wildcard address.
  hints.ai_flags = AI_PASSIVE;
  if (AllDigits(port)) hints.ai_flags |= AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(),
                             port.c_str(), &hints, &raw);
  std::unique_ptr<addrinfo, AddrInfoDeleter> list(raw);
  if (rc != 0) return fail(gai_strerror(rc));
  for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
    // The first IPv4 entry wins, copied before the list is freed.
    if (ai->ai_family == AF_INET)
      return UdpAddress(ai->ai_addr, ai->ai_addrlen);
  }
  return fail("no IPv4 address");
}

}  // namespace prefer
