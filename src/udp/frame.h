// The frame codec of the node-to-node transport: one UDP datagram of a fixed
// size holding an act byte, a big-endian signed 32-bit length (the length of
// the data the sender passed, before any cut) and the payload, zero-filled to
// the frame size. Pure functions; safe from any thread.
#ifndef PREFER_UDP_FRAME_H_
#define PREFER_UDP_FRAME_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace prefer {

// Offset of the payload in a frame: act byte plus length field.
inline constexpr int kFrameHeaderSize = 5;

// The size of every frame between nodes, in bytes.
inline constexpr int kNodeFrameSize = 1024;

// Act codes: a reply (acknowledgement or error reply) and a notification.
inline constexpr std::uint8_t kFrameActReply = 0;
inline constexpr std::uint8_t kFrameActNotify = 4;

// The 4 bytes of `src`, most significant first.
std::array<std::uint8_t, 4> Int2Byte(std::int32_t src);
// The signed integer whose big-endian form is the first 4 bytes of `src`; 0
// when `src` holds fewer than 4 bytes.
std::int32_t Byte2Int(std::string_view src);

// A frame of exactly `buf_size` bytes carrying `data`: cut when longer, zero
// filled when shorter. The length field states the full size of `data`.
// REQUIRES: buf_size >= 0.
std::string BuildFrame(std::string_view data, std::uint8_t act, int buf_size);

// A received frame taken apart.
struct DecodedFrame {
  std::uint8_t act = 0;
  std::string payload;
};

// Takes apart a receive buffer of `buf_size` bytes (bytes the datagram did not
// fill are zero). The payload size comes from the length field alone, capped
// at buf_size - 5; a length of 0 or less gives an empty payload. Consumes
// `buffer` so the payload reuses its storage.
DecodedFrame DecodeFrame(std::string&& buffer, int buf_size);

}  // namespace prefer

#endif  // PREFER_UDP_FRAME_H_
