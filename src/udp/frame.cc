/*
 * Packs data into fixed-size frames and takes them apart again. BuildFrame writes the length
 * through Int2Byte and DecodeFrame reads it back through Byte2Int, so the result does not depend
 * on host byte order. The length states the uncut size, so the decoder has to cap it.
 */
#include "udp/frame.h"

#include <algorithm>

namespace prefer {

std::array<std::uint8_t, 4> Int2Byte(std::int32_t src) {
  const auto u = static_cast<std::uint32_t>(src);
  return {static_cast<std::uint8_t>(u >> 24),
          static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 8),
          static_cast<std::uint8_t>(u)};
}

std::int32_t Byte2Int(std::string_view src) {
  if (src.size() < 4) return 0;
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast keeps a negative char from sign-extending over the bytes already shifted in.
    u = (u << 8) | static_cast<std::uint8_t>(src[i]);
  }
  return static_cast<std::int32_t>(u);
}

std::string BuildFrame(std::string_view data, std::uint8_t act, int buf_size) {
  std::string frame;
  frame.reserve(kFrameHeaderSize + data.size());
  frame.push_back(static_cast<char>(act));
  // The length is the data's size taken as a signed 32-bit integer, so data
  // beyond 2 GiB wraps exactly as the peers expect.
  const auto length =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(data.size()));
  for (std::uint8_t b : Int2Byte(length)) frame.push_back(static_cast<char>(b));
  frame.append(data.substr(0, std::max(0, buf_size - kFrameHeaderSize)));
  // Zero-fills short data; a buf_size below 5 cuts into the header instead.
  frame.resize(static_cast<std::size_t>(std::max(0, buf_size)), '\0');
  return frame;
}

DecodedFrame DecodeFrame(std::string&& buffer, int buf_size) {
  DecodedFrame out;
  buffer.resize(static_cast<std::size_t>(std::max(0, buf_size)), '\0');
  if (!buffer.empty()) out.act = static_cast<std::uint8_t>(buffer[0]);
  // An empty buffer gives offset 0, as substr throws past the end; Byte2Int then yields 0.
  const std::int32_t length = Byte2Int(
      std::string_view(buffer).substr(std::min<std::size_t>(1, buffer.size())));
  if (length <= 0 || buf_size <= kFrameHeaderSize) return out;
  // For 2000 bytes sent in a 1024-byte frame, min(2000, 1019) gives the 1019 bytes carried.
  const auto size =
      static_cast<std::size_t>(std::min(length, buf_size - kFrameHeaderSize));
  buffer.erase(0, kFrameHeaderSize);
  buffer.resize(size);
  out.payload = std::move(buffer);
  return out;
}

}  // namespace prefer
