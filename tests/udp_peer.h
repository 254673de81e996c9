// A loopback UDP socket that plays another node in tests: sends raw
// datagrams and frames to a port of 127.0.0.1 and receives whatever comes
// back, with a deadline. One thread per peer.
#ifndef PREFER_TESTS_UDP_PEER_H_
#define PREFER_TESTS_UDP_PEER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace prefer::testing {

struct Datagram {
  std::string bytes;
  std::uint16_t from_port = 0;
};

class UdpPeer {
 public:
  // Binds 127.0.0.1 on a port the system picks.
  UdpPeer();
  // Binds this loopback address (127.0.0.2, say) instead, so that the node
  // sees another sender.
  explicit UdpPeer(const std::string& bind_ip);
  // Binds 127.0.0.1 on exactly this port (a peer that comes back where it
  // was).
  explicit UdpPeer(std::uint16_t port);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Sends `bytes` as one datagram to 127.0.0.1:port.
  void SendRaw(std::uint16_t port, std::string_view bytes);
  // Sends a 1024-byte frame with this act code and payload.
  void SendFrame(std::uint16_t port, std::uint8_t act,
                 std::string_view payload);
  // The next datagram, or nullopt when none arrives within `wait`.
  std::optional<Datagram> Receive(
      std::chrono::milliseconds wait = std::chrono::seconds(5));

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A 1024-byte frame: act byte, big-endian length of `payload`, payload, zeros.
std::string MakeFrame(std::uint8_t act, std::string_view payload);
// The payload of a received 1024-byte frame, by its length field.
std::string FramePayload(const std::string& frame);
// The key a next node acknowledges a notification `payload` with
// (gtid-lteid-stype), read from the payload's text as a peer would.
std::string NextNodeAckKey(const std::string& payload);
// A loopback UDP port that was free a moment ago (see FreePort).
std::uint16_t FreeUdpPort();

}  // namespace prefer::testing

#endif  // PREFER_TESTS_UDP_PEER_H_
