/*
 * Gives a test a UDP socket on this machine, and builds and reads the 1024-byte frames it
 * exchanges. The constructors go through BoundSocket, which yields the descriptor for fd_ and the
 * actual port for port_. SendFrame packs a payload with MakeFrame and passes it to SendRaw, which
 * sends to a loopback port. Receive hands back the raw bytes, from which FramePayload takes the
 * payload; NextNodeAckKey works on such payload text, not on a frame.
 */
#include "udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "testutil.h"

namespace prefer::testing {

namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// `bind_ip` is in network byte order. `*port` goes in as the wanted port, where 0 lets the kernel
// choose, and comes out as the one bound. The caller owns the returned descriptor.
int BoundSocket(in_addr_t bind_ip, std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // Room for floods of acknowledgements in flood tests.
  int rcvbuf = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in a = Loopback(*port);
  a.sin_addr.s_addr = bind_ip;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

UdpPeer::UdpPeer() { fd_ = BoundSocket(htonl(INADDR_LOOPBACK), &port_); }

UdpPeer::UdpPeer(std::uint16_t port) : port_(port) {
  fd_ = BoundSocket(htonl(INADDR_LOOPBACK), &port_);
}

UdpPeer::UdpPeer(const std::string& bind_ip) {
  in_addr a{};
  // inet_pton accepts dotted numbers only, so a host name such as localhost throws. Its result is
  // in network byte order already and needs no htonl.
  if (::inet_pton(AF_INET, bind_ip.c_str(), &a) != 1)
    throw std::runtime_error("not an IPv4 address: " + bind_ip);
  fd_ = BoundSocket(a.s_addr, &port_);
}

UdpPeer::~UdpPeer() {
  if (fd_ >= 0) ::close(fd_);
}

void UdpPeer::SendRaw(std::uint16_t port, std::string_view bytes) {
  sockaddr_in to = Loopback(port);
  ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
           sizeof(to));
}

void UdpPeer::SendFrame(std::uint16_t port, std::uint8_t act,
                        std::string_view payload) {
  SendRaw(port, MakeFrame(act, payload));
}

std::optional<Datagram> UdpPeer::Receive(std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both give nullopt. A wait of 0 only looks at what has arrived; a
  // negative one blocks without limit.
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than any UDP payload over IPv4 (65507 bytes), so a datagram is never cut. An empty
  // datagram comes back as an empty string, not as nullopt.
  std::string buf(65536, '\0');
  sockaddr_in from{};
  socklen_t len = sizeof(from);
  ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return Datagram{std::move(buf), ntohs(from.sin_port)};
}

// Layout: the act byte, the payload length as four big-endian bytes, then up to 1019 payload bytes
// padded with zeros. A payload of 300 bytes gives the length bytes 0, 0, 1, 44. The length is that
// of the whole payload even when only 1019 bytes fit.
std::string MakeFrame(std::uint8_t act, std::string_view payload) {
  std::string f(1024, '\0');
  f[0] = static_cast<char>(act);
  const auto n = static_cast<std::uint32_t>(payload.size());
  f[1] = static_cast<char>(n >> 24);
  f[2] = static_cast<char>(n >> 16);
  f[3] = static_cast<char>(n >> 8);
  f[4] = static_cast<char>(n);
  std::copy_n(payload.begin(), std::min<std::size_t>(payload.size(), 1019),
              f.begin() + 5);
  return f;
}

std::string FramePayload(const std::string& frame) {
  if (frame.size() < 5) return "";
  std::int32_t n = static_cast<std::int32_t>(
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[1])) << 24) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[2])) << 16) |
      (static_cast<std::uint32_t>(static_cast<unsigned char>(frame[3])) << 8) |
      static_cast<std::uint32_t>(static_cast<unsigned char>(frame[4])));
  // Zero and lengths with the top bit set count as no payload. Below, a length beyond the frame is
  // cut to what is there: 2000 in a 1024-byte frame yields 1019 bytes.
  if (n <= 0) return "";
  return frame.substr(
      5, std::min<std::size_t>(static_cast<std::size_t>(n), frame.size() - 5));
}

// A plain text search, not a JSON parser: it finds string values written with no space around the
// colon. Values a, b and c give "a-b-c"; a field not found leaves its place empty, so a payload
// with none of them gives "--".
std::string NextNodeAckKey(const std::string& payload) {
  auto field = [&payload](const std::string& name) {
    const std::string head = "\"" + name + "\":\"";
    const std::size_t at = payload.find(head);
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + head.size();
    return payload.substr(from, payload.find('"', from) - from);
  };
  return field("gtid") + "-" + field("lteid") + "-" + field("stype");
}

// TCP and UDP ports are separate, so the check has to be made with a datagram socket.
std::uint16_t FreeUdpPort() { return FreePort(SOCK_DGRAM); }

}  // namespace prefer::testing
